// SPDX-License-Identifier: MIT
// The images an image layout holds, as the OCI image format (image-layout.md, image-index.md,
// manifest.md, config.md, descriptor.md) and docker save's manifest.json (Docker's image
// format v1.2) define them: the amd64 ones, their layers bottom first, the variant
// their platform names; and no digest or layer path that leads out of the layout.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "archive_members.h"
#include "image_layout.h"

namespace qvl {
namespace {

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kC = "sha256:" + std::string(64, 'c');
const std::string kL1 = "sha256:" + std::string(64, '1');
const std::string kL2 = "sha256:" + std::string(64, '2');

std::string blob(const std::string& digest) {
    return "blobs/sha256/" + digest.substr(7);
}

ImageLayoutRead read(ImageLayoutKind kind, const std::map<std::string, std::string>& files) {
    return read_image_layout(kind, [&](const std::string& path) -> std::optional<std::string_view> {
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return std::string_view(it->second);
    });
}

std::string manifest(const std::string& config, const std::string& layers) {
    return R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
           config + R"("},"layers":[)" + layers + "]}";
}

std::string layer(const std::string& digest) {
    return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + digest +
           R"("})";
}

class ImageLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!archives_unread().empty()) GTEST_SKIP() << archives_unread();
    }
};

TEST_F(ImageLayout, OciIndexNamesEachAmd64ImageWithItsLayersAndVariant) {
    const std::map<std::string, std::string> files{
        {"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
        {"index.json",
         R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
             kA +
             R"(","platform":{"architecture":"amd64","os":"linux","variant":"v3"},"annotations":{"org.opencontainers.image.ref.name":"fast"}},{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
             kB + R"(","platform":{"architecture":"arm64","os":"linux","variant":"v8"}}]})"},
        {blob(kA), manifest(kC, layer(kL1) + "," + layer(kL2))},
        {blob(kC), R"({"architecture":"amd64","os":"linux"})"},
    };
    const ImageLayoutRead r = read(ImageLayoutKind::Oci, files);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.images.size(), 1U);
    EXPECT_EQ(r.images[0].ref, "fast");
    EXPECT_EQ(r.images[0].layers, (std::vector<std::string>{blob(kL1), blob(kL2)}));
    EXPECT_EQ(r.images[0].variant, "v3");
    EXPECT_EQ(r.images[0].variant_source, "OCI index platform.variant: v3");
    ASSERT_EQ(r.passed.size(), 1U);
    EXPECT_NE(r.passed[0].find("linux/arm64/v8"), std::string::npos) << r.passed[0];
}

TEST_F(ImageLayout, NestedIndexesAndTheConfigsVariant) {
    // A multi-platform index points at another index; the manifest's descriptor names no
    // platform, so the image's config says what it is for.
    const std::map<std::string, std::string> files{
        {"index.json",
         R"({"manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" + kB +
             R"("}]})"},
        {blob(kB),
         R"({"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
             kA + R"("}]})"},
        {blob(kA), manifest(kC, layer(kL1))},
        {blob(kC), R"({"architecture":"amd64","os":"linux","variant":"v2"})"},
    };
    const ImageLayoutRead r = read(ImageLayoutKind::Oci, files);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.images.size(), 1U);
    EXPECT_EQ(r.images[0].variant_source, "image config variant: v2");
    EXPECT_EQ(r.images[0].layers, std::vector<std::string>{blob(kL1)});
}

TEST_F(ImageLayout, DockerSaveManifestNamesLayersByPath) {
    const std::map<std::string, std::string> files{
        {"manifest.json",
         R"([{"Config":"abc.json","RepoTags":["demo:latest"],"Layers":["l1/layer.tar","l2/layer.tar"]}])"},
        {"abc.json", R"({"architecture":"amd64","os":"linux","variant":"v2"})"},
    };
    const ImageLayoutRead r = read(ImageLayoutKind::Docker, files);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.images.size(), 1U);
    EXPECT_EQ(r.images[0].ref, "demo:latest");
    EXPECT_EQ(r.images[0].layers, (std::vector<std::string>{"l1/layer.tar", "l2/layer.tar"}));
    EXPECT_EQ(r.images[0].variant_source, "image config variant: v2");
}

TEST_F(ImageLayout, NothingLeadsOutOfTheLayout) {
    struct Case {
        const char* what;
        ImageLayoutKind kind;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        {"a digest that climbs",
         ImageLayoutKind::Oci,
         {{"index.json", R"({"manifests":[{"digest":"sha256:../../etc/passwd"}]})"}}},
        {"an algorithm with a slash",
         ImageLayoutKind::Oci,
         {{"index.json", R"({"manifests":[{"digest":"../x:abc"}]})"}}},
        {"a layer's digest that climbs",
         ImageLayoutKind::Oci,
         {{"index.json", R"({"manifests":[{"digest":")" + kA + R"("}]})"},
          {blob(kA), manifest(kC, R"({"digest":"sha256:a/../../../etc/shadow"})")}}},
        {"docker layers outside the image",
         ImageLayoutKind::Docker,
         {{"manifest.json", R"([{"Config":"c.json","Layers":["../../etc/shadow"]}])"}}},
        {"docker layers by absolute path",
         ImageLayoutKind::Docker,
         {{"manifest.json", R"([{"Config":"c.json","Layers":["/etc/shadow"]}])"}}},
        {"an index that is not JSON", ImageLayoutKind::Oci, {{"index.json", "{\"manifests\":["}}},
        {"a manifest.json that is not a list",
         ImageLayoutKind::Docker,
         {{"manifest.json", R"({"Config":"c.json"})"}}},
    };
    for (const Case& c : cases) {
        const ImageLayoutRead r = read(c.kind, c.files);
        EXPECT_NE(r.error, "") << c.what;
        EXPECT_TRUE(r.images.empty()) << c.what;
    }
}

TEST(ImageLayoutKinds, WhichLayoutARootHolds) {
    struct Case {
        std::vector<std::string> files;
        ImageLayoutKind kind;
    };
    const Case cases[] = {
        {{"oci-layout", "index.json", "manifest.json"}, ImageLayoutKind::Oci},
        {{"manifest.json", "repositories"}, ImageLayoutKind::Docker},
        {{"oci-layout"}, ImageLayoutKind::None},
        {{"index.json"}, ImageLayoutKind::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_layout_kind([&](std::string_view p) {
                      return std::find(c.files.begin(), c.files.end(), p) != c.files.end();
                  }),
                  c.kind);
    }
}

}  // namespace
}  // namespace qvl

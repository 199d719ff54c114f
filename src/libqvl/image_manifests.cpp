// SPDX-License-Identifier: MIT
// The image layouts' JSON, read with nlohmann/json: the OCI image format's (image-layout.md,
// image-index.md, manifest.md, config.md, descriptor.md) and docker save's manifest.json
// (Docker's image format v1.2, "combined image JSON + filesystem changeset format").
#include <algorithm>

#include <nlohmann/json.hpp>

#include "image_layout.h"

namespace qvl {
namespace {

using nlohmann::json;

// The layout's own files are small; a larger one is not what it says it is.
constexpr std::size_t kLargestJson = std::size_t{4} << 20;
// Indexes inside indexes, as a multi-platform image holds them.
constexpr unsigned kDeepestIndex = 4;

std::optional<json> json_file(const LayoutFile& file, const std::string& path) {
    const std::optional<std::string_view> text = file(path);
    if (!text || text->size() > kLargestJson) return std::nullopt;
    json parsed = json::parse(text->begin(), text->end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string string_at(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// descriptor.md: "algorithm:encoded", the algorithm [a-z0-9]+([+._-][a-z0-9]+)* and the
// encoded part [a-zA-Z0-9=_-]+; its blob is blobs/ALGORITHM/ENCODED. Nothing else is a path
// of the layout, so a digest can name no file outside it.
std::string blob_of(std::string_view digest) {
    const std::size_t colon = digest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) return {};
    const std::string_view algorithm = digest.substr(0, colon);
    const std::string_view encoded = digest.substr(colon + 1);
    bool after_separator = true;
    for (const char c : algorithm) {
        const bool separator = c == '+' || c == '.' || c == '_' || c == '-';
        if (separator ? after_separator : !lower_alnum(c)) return {};
        after_separator = separator;
    }
    if (after_separator) return {};
    const bool plain = std::all_of(encoded.begin(), encoded.end(), [](char c) {
        return lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-';
    });
    if (!plain) return {};
    return "blobs/" + std::string(algorithm) + "/" + std::string(encoded);
}

// A path docker save's manifest.json names, kept to the layout: relative, without "..".
std::string layout_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return {};
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (path.compare(from, slash - from, "..") == 0) return {};
        from = slash + 1;
    }
    return path;
}

struct Platform {
    std::string architecture, os, variant;
};

Platform platform_of(const json& object) {
    if (!object.is_object()) return {};
    return {string_at(object, "architecture"), string_at(object, "os"),
            string_at(object, "variant")};
}

std::string shown_platform(const Platform& p) {
    std::string shown = p.os.empty() ? std::string("?") : p.os;
    shown += '/' + p.architecture;
    if (!p.variant.empty()) shown += '/' + p.variant;
    return shown;
}

class OciReader {
  public:
    OciReader(const LayoutFile& file, ImageLayoutRead& out) : file_(file), out_(out) {}

    void index(const std::string& path, unsigned depth) {
        const std::optional<json> doc = json_file(file_, path);
        if (!doc || !doc->is_object() || !doc->contains("manifests") ||
            !(*doc)["manifests"].is_array()) {
            out_.error = path + ": no image index";
            return;
        }
        for (const json& d : (*doc)["manifests"]) {
            const std::string blob = blob_of(string_at(d, "digest"));
            if (blob.empty()) {
                out_.error = path + ": a manifest's digest is malformed";
                return;
            }
            const std::string media = string_at(d, "mediaType");
            if (media.find("index") != std::string::npos ||
                media.find("manifest.list") != std::string::npos) {
                if (depth >= kDeepestIndex) {
                    out_.error = path + ": indexes nested too deep";
                    return;
                }
                index(blob, depth + 1);
                if (!out_.error.empty()) return;
                continue;
            }
            const json annotations =
                d.is_object() ? d.value("annotations", json::object()) : json::object();
            std::string ref = string_at(annotations, "org.opencontainers.image.ref.name");
            if (ref.empty()) ref = string_at(d, "digest").substr(0, 19);
            manifest(blob, ref, platform_of(d.is_object() ? d.value("platform", json()) : json()));
            if (!out_.error.empty()) return;
        }
    }

  private:
    void manifest(const std::string& blob, const std::string& ref, Platform platform) {
        if (std::find(seen_.begin(), seen_.end(), blob) != seen_.end()) return;  // two tags
        seen_.push_back(blob);
        // An image for another processor need not even be in the layout: a copy of one
        // platform keeps the index of all.
        if (passed_by(platform, ref)) return;
        const std::optional<json> doc = json_file(file_, blob);
        if (!doc || !doc->is_object() || !doc->contains("layers") || !(*doc)["layers"].is_array()) {
            out_.error = blob + ": no image manifest";
            return;
        }
        const json config = doc->value("config", json());
        const std::optional<json> settings = json_file(file_, blob_of(string_at(config, "digest")));
        std::string source = "OCI index platform.variant";
        if (platform.architecture.empty() && settings) {
            platform = platform_of(*settings);
            source = "image config variant";
        }
        if (passed_by(platform, ref)) return;
        LayoutImage image;
        image.ref = ref;
        image.variant = platform.variant;
        if (!image.variant.empty()) image.variant_source = source + ": " + image.variant;
        for (const json& layer : (*doc)["layers"]) {
            const std::string path = blob_of(string_at(layer, "digest"));
            if (path.empty()) {
                out_.error = blob + ": a layer's digest is malformed";
                return;
            }
            image.layers.push_back(path);
        }
        out_.images.push_back(std::move(image));
    }

    // Whether the image is for another processor, and so named and passed by.
    bool passed_by(const Platform& platform, const std::string& ref) {
        // Attestations and the like name no processor at all.
        if (platform.architecture == "unknown") return true;
        if (platform.architecture.empty() || platform.architecture == "amd64") return false;
        out_.passed.push_back(ref + ": an image for " + shown_platform(platform));
        return true;
    }

    const LayoutFile& file_;
    ImageLayoutRead& out_;
    std::vector<std::string> seen_;
};

void read_docker(const LayoutFile& file, ImageLayoutRead& out) {
    const std::optional<json> doc = json_file(file, "manifest.json");
    if (!doc || !doc->is_array()) {
        out.error = "manifest.json: no list of images";
        return;
    }
    std::vector<std::string> seen;
    for (const json& entry : *doc) {
        const std::string config_path = layout_path(string_at(entry, "Config"));
        if (!entry.is_object() || !entry.contains("Layers") || !entry["Layers"].is_array() ||
            config_path.empty()) {
            out.error = "manifest.json: an image without its config and layers";
            return;
        }
        if (std::find(seen.begin(), seen.end(), config_path) != seen.end()) continue;
        seen.push_back(config_path);
        const std::optional<json> settings = json_file(file, config_path);
        const Platform platform = settings ? platform_of(*settings) : Platform{};
        std::string ref = config_path;
        const json tags = entry.value("RepoTags", json());
        if (tags.is_array() && !tags.empty() && tags.front().is_string()) {
            ref = tags.front().get<std::string>();
        }
        if (!platform.architecture.empty() && platform.architecture != "amd64") {
            out.passed.push_back(ref + ": an image for " + shown_platform(platform));
            continue;
        }
        LayoutImage image;
        image.ref = ref;
        image.variant = platform.variant;
        if (!image.variant.empty()) image.variant_source = "image config variant: " + image.variant;
        for (const json& layer : entry["Layers"]) {
            const std::string path = layer.is_string() ? layout_path(layer.get<std::string>()) : "";
            if (path.empty()) {
                out.error = "manifest.json: a layer's path leaves the image";
                return;
            }
            image.layers.push_back(path);
        }
        out.images.push_back(std::move(image));
    }
}

}  // namespace

ImageLayoutRead read_image_layout(ImageLayoutKind kind, const LayoutFile& file) {
    ImageLayoutRead read;
    if (kind == ImageLayoutKind::Oci) {
        OciReader(file, read).index("index.json", 0);
    } else if (kind == ImageLayoutKind::Docker) {
        read_docker(file, read);
    }
    return read;
}

}  // namespace qvl

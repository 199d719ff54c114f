# SPDX-License-Identifier: MIT
# qvl-needs on container images and on packages made with the tools that make them: an OCI
# image made with umoci and copied with skopeo, a docker save tar made by hand after Docker's
# image format v1.2, a wheel packed by python3-wheel and a .conda made by
# conda-package-handling. Each holds a program built plainly and one built for x86-64-v3 (whose
# loops use AVX2). What each must say follows from how it was made: a file a higher layer
# deletes is not counted, an image's platform variant is held against its code, a link that
# climbs out of the image's root is named. Where qemu-user runs, each program's fate under
# qemu64, Nehalem and Haswell agrees with --on on that model's own dump: no false "runs".
# Usage: needs_images_test.sh QVL_NEEDS QVL_CPUID_DUMP
source "$(dirname "$0")/lib.sh"
needs=$1
cpuid_dump=$2
sources=$(dirname "$0")/needs
command -v gcc >/dev/null || skip "gcc is not installed; it builds the programs qvl-needs reads"
command -v python3 >/dev/null || skip "python3 is not installed; it writes the docker save tar"
"$needs" /dev/null 2>&1 | grep -q 'reads no archives' && skip "this build reads no archives"

gcc -O3 -o "$scratch/plain" "$sources/loops.c" -march=x86-64
gcc -O3 -o "$scratch/fast" "$sources/loops.c" -march=x86-64-v3
gcc -O3 -o "$scratch/v2" "$sources/loops.c" -march=x86-64-v2
v3=$("$needs" "$scratch/fast" | head -n 1)
needs_avx2() { [[ $1 == x86-64-v3* || $1 == *avx2* ]]; }
check "the v3 build needs AVX2 (got $v3)" needs_avx2 "$v3"
line() { sed -n "$1p" "$2"; }
declared() {  # declared FILE SOURCE-AND-CLAIM OBJECT: the verdict of that declaration
    sed -n "s|^declared: $2 for $3: ||p" "$1"
}

# docker save, by hand: two layers, the second deleting the v3 program the first added
# (".wh.fast", the whiteout of layer.md) and replacing the plain one. The config names the
# variant v1, which the remaining code bears out.
python3 - "$scratch/docker.tar" "$scratch/plain" "$scratch/fast" <<'PY'
import io, json, sys, tarfile
out, plain, fast = sys.argv[1:]
def layer(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
p, f = open(plain, "rb").read(), open(fast, "rb").read()
files = {
    "1111/layer.tar": layer([("usr/bin/plain", p), ("usr/bin/fast", f)]),
    "2222/layer.tar": layer([("usr/bin/.wh.fast", b""), ("usr/bin/plain", p)]),
    "cfg.json": json.dumps({"architecture": "amd64", "os": "linux", "variant": "v1"}).encode(),
    "manifest.json": json.dumps([{"Config": "cfg.json", "RepoTags": ["demo:1"],
                                  "Layers": ["1111/layer.tar", "2222/layer.tar"]}]).encode(),
}
with tarfile.open(out, "w") as t:
    for name, data in files.items():
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY
docker=$scratch/docker.tar
"$needs" "$docker" >"$scratch/docker.txt"
check_eq "docker save: answered" "$?" 0
check_eq "docker save: the deleted v3 program is not counted" "$(line 1 "$scratch/docker.txt")" \
    x86-64
check_eq "docker save: one object, counted once though two layers hold it" \
    "$(line 2 "$scratch/docker.txt")" \
    "oci, 1 object: 1 always-run code alone, 0 with gated code, 0 with unexplained code"
check "docker save: named inside the image" grep -qxF "==> $docker:usr/bin/plain <==" \
    "$scratch/docker.txt"
check_eq "docker save: the config's variant v1" \
    "$(declared "$scratch/docker.txt" "image config variant: v1 (x86-64)" "$docker:usr/bin/plain")" \
    consistent

# OCI, with umoci: a first image holding both programs, then one whose second layer deletes
# the v3 build. Two images of one layout are told apart by their tags.
if command -v umoci >/dev/null; then
    oci=$scratch/oci
    (cd "$scratch" && umoci init --layout oci && umoci new --image oci:both &&
        umoci unpack --rootless --image oci:both bundle) >/dev/null 2>&1
    mkdir -p "$scratch/bundle/rootfs/usr/bin"
    cp "$scratch/plain" "$scratch/fast" "$scratch/bundle/rootfs/usr/bin/"
    # A link that climbs out of the root, as a hostile layer would hold it.
    ln -s ../../../../../etc/passwd "$scratch/bundle/rootfs/usr/bin/escape"
    umoci repack --image "$oci:both" "$scratch/bundle" >/dev/null 2>&1
    # Unpacked again, so that the deletion is a whiteout over the first image's layers.
    umoci unpack --rootless --image "$oci:both" "$scratch/bundle2" >/dev/null 2>&1
    rm "$scratch/bundle2/rootfs/usr/bin/fast"
    umoci repack --image "$oci:plain" "$scratch/bundle2" >/dev/null 2>&1
    check "OCI: umoci wrote the deletion as a whiteout" bash -c \
        "for b in '$oci'/blobs/sha256/*; do tar tzf \"\$b\" 2>/dev/null; done | grep -qx 'usr/bin/.wh.fast'"
    "$needs" "$oci" >"$scratch/oci.txt"
    check_eq "OCI: answered" "$?" 0
    check "OCI: the image with the v3 build needs it" needs_avx2 "$(line 1 "$scratch/oci.txt")"
    check "OCI: each image is named by its tag" grep -qxF "==> $oci@plain:usr/bin/plain <==" \
        "$scratch/oci.txt"
    check "OCI: the v3 build is in the first image" grep -qxF "set by: $oci@both:usr/bin/fast ($v3)" \
        "$scratch/oci.txt"
    check "OCI: and not in the one that deleted it" bash -c \
        "! grep -qF '$oci@plain:usr/bin/fast' '$scratch/oci.txt'"
    check "OCI: the link out of the root is named" grep -qxF \
        "passed by: $oci@both:usr/bin/escape: a link to ../../../../../etc/passwd, which climbs out of the root: refused" \
        "$scratch/oci.txt"
    # The index names the v3 image's platform as v2 (image-index.md), by hand: under-claimed.
    if command -v skopeo >/dev/null; then
        skopeo copy "oci:$oci:both" "oci:$scratch/v2img:both" >/dev/null 2>&1
        python3 - "$scratch/v2img/index.json" <<'PY'
import json, sys
index = json.load(open(sys.argv[1]))
index["manifests"][0]["platform"] = {"architecture": "amd64", "os": "linux", "variant": "v2"}
json.dump(index, open(sys.argv[1], "w"))
PY
        # image-layout.md: the layout archived as it stands (skopeo's oci-archive would drop
        # the platform the index names).
        tar -C "$scratch/v2img" -cf "$scratch/v2img.tar" .
        for form in "$scratch/v2img" "$scratch/v2img.tar"; do
            "$needs" "$form" >"$scratch/v2img.txt"
            check_eq "OCI v2 over v3 code, $form: under-claimed" \
                "$(declared "$scratch/v2img.txt" "OCI index platform.variant: v2 (x86-64-v2)" "2 objects")" \
                under-claimed
        done
        skopeo copy "oci:$oci:plain" "docker-archive:$scratch/skopeo-docker.tar:demo:1" \
            >/dev/null 2>&1
        "$needs" "$scratch/skopeo-docker.tar" >"$scratch/skopeo.txt"
        check_eq "skopeo's docker-archive: the deleted program stays deleted" \
            "$(line 1 "$scratch/skopeo.txt")" x86-64
    fi
fi

# A wheel packed by python3-wheel whose variant.json (PEP 825) says level v3 over a v2 build:
# the claim turns away v2 machines that would run it (over-claimed).
if /usr/bin/python3 -c 'import wheel' 2>/dev/null; then
    unpacked=$scratch/whl/demo-1
    mkdir -p "$unpacked/demo" "$unpacked/demo-1.dist-info"
    cp "$scratch/v2" "$unpacked/demo/_v2.so"
    printf 'Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\nTag: cp311-cp311-linux_x86_64\n' \
        >"$unpacked/demo-1.dist-info/WHEEL"
    printf 'Metadata-Version: 2.1\nName: demo\nVersion: 1\n' >"$unpacked/demo-1.dist-info/METADATA"
    # PEP 825's layout: the wheel's variant label, its namespace, feature and values.
    printf '{"$schema": "https://variants-schema.wheelnext.dev/peps/825/v0.1.1.json", "default-priorities": {"namespace": ["x86_64"]}, "variants": {"x86_64_v3": {"x86_64": {"level": ["v3"]}}}}\n' \
        >"$unpacked/demo-1.dist-info/variant.json"
    /usr/bin/python3 -m wheel pack "$unpacked" -d "$scratch/whl" >/dev/null
    wheel=$scratch/whl/demo-1-cp311-cp311-linux_x86_64.whl
    "$needs" "$wheel" >"$scratch/whl.txt"
    check_eq "python3-wheel's wheel: v3 declared over a v2 build" \
        "$(declared "$scratch/whl.txt" "wheel variant.json (x86-64-v3)" "$wheel:demo/_v2.so")" \
        over-claimed
fi

# A .conda made by conda-package-handling, holding the v3 build and depending on
# _x86_64-microarch-level >=2: it installs on v2 machines, where it dies (under-claimed).
if command -v cph >/dev/null; then
    mkdir -p "$scratch/cpkg/info" "$scratch/cpkg/bin" "$scratch/conda"
    cp "$scratch/fast" "$scratch/cpkg/bin/"
    printf '{"name":"demo","version":"1","build":"0","build_number":0,"subdir":"linux-64","depends":["_x86_64-microarch-level >=2"]}\n' \
        >"$scratch/cpkg/info/index.json"
    cph create "$scratch/cpkg" demo-1-0.conda --out-folder "$scratch/conda" >/dev/null 2>&1
    conda=$scratch/conda/demo-1-0.conda
    "$needs" "$conda" >"$scratch/conda.txt"
    check_eq "cph's .conda: level 2 declared over a v3 build" \
        "$(declared "$scratch/conda.txt" "conda depends: _x86_64-microarch-level (x86-64-v2)" "$conda:bin/fast")" \
        under-claimed
fi

# The images under memcheck, where valgrind can see the heap: the docker save tar, and the
# OCI layout whose layer holds a link out of its root.
needs_memcheck "$needs" "$docker" ${oci:+"$oci"}

# The dynamic truth: each program of these images, run under qemu's models, against --on on
# each model's own dump. A program --on says runs must run; one that dies must not be said to.
if command -v qemu-x86_64 >/dev/null && [ "${QVL_SANITIZED:-0}" != 1 ] &&
    [ "${QVL_STATIC:-1}" = 1 ]; then
    for model in qemu64 Nehalem Haswell; do
        timeout 120 qemu-x86_64 -cpu "$model" "$cpuid_dump" >"$scratch/$model.cpuid" 2>/dev/null
        check_eq "$model: its dump" "$?" 0
    done
    # A Go program built with GOAMD64=v3, in a tar: its runtime refuses a machine below v3.
    if command -v go >/dev/null; then
        mkdir -p "$scratch/gohi" "$scratch/gobin"
        printf 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("hi") }\n' \
            >"$scratch/gohi/main.go"
        printf 'module example.com/hi\n\ngo 1.19\n' >"$scratch/gohi/go.mod"
        (cd "$scratch/gohi" && GOCACHE=$scratch/go-cache GOPATH=$scratch/go-path GOPROXY=off \
            GOTOOLCHAIN=local GOFLAGS=-trimpath GOAMD64=v3 go build -o "$scratch/gobin/fast" .)
        tar -C "$scratch/gobin" -cf "$scratch/go.tar" fast
    fi
    artefacts=("$docker")
    [ -e "$scratch/go.tar" ] && artefacts+=("$scratch/go.tar")
    [ -e "${oci:-}" ] && artefacts+=("$oci")
    [ -e "$scratch/v2img.tar" ] && artefacts+=("$scratch/v2img.tar")
    for artefact in "${artefacts[@]}"; do
        for model in qemu64 Nehalem Haswell; do
            "$needs" --on "$scratch/$model.cpuid" -- "$artefact" >"$scratch/on.txt"
            said=$(sed -n "s|^on $scratch/$model.cpuid: ||p" "$scratch/on.txt")
            # Every executable the image holds, in its final form: the answered objects.
            fates=""
            while read -r object; do
                case $object in
                    "$scratch/go.tar:fast") built=$scratch/gobin/fast ;;
                    *fast) built=$scratch/fast ;;
                    *) built=$scratch/plain ;;
                esac
                # The shell reports a death by signal: in a substitution, to nowhere.
                status=$( (timeout 120 qemu-x86_64 -cpu "$model" "$built" >/dev/null 2>&1); echo $?) 2>/dev/null
                fates+=" $status"
            done < <(sed -n 's|^==> \(.*\) <==$|\1|p' "$scratch/on.txt")
            died=no
            [[ $fates == *[1-9]* ]] && died=yes
            if [ "$said" = "runs it" ]; then
                check_eq "$artefact on $model: said to run; a program died (status$fates)" \
                    "$died" no
            else
                check_eq "$artefact on $model: said not to run ($said); a program died (status$fates)" \
                    "$died" yes
            fi
        done
    done
fi
finish

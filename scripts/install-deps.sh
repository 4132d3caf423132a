#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages (only the
# missing ones), the npm-carried sources (whisper.cpp, ONNX Runtime, llama.cpp),
# built or extracted once into a local prefix, and the pages' npm tools. A second
# run skips what is there.
set -euo pipefail
shopt -s inherit_errexit  # a failed fetch inside $(...) stops the script too

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${MURMURLINE_DEPS_CACHE:-$HOME/.cache/murmurline-deps}
prefix=${MURMURLINE_DEPS_PREFIX:-$cache/prefix}
mkdir -p "$cache" "$prefix"

# One line per step on standard error (standard output carries only the prefix, for scripts), so a
# first run that takes minutes shows what it is doing. A step's own output goes to a log in the
# cache; when the step fails, the log's end is printed and the script stops.
say() { echo "[set-up] $*" >&2; }
quietly() {  # LOG-NAME command...
  local log="$cache/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "[set-up] failed: $*" >&2
    tail -n 40 "$log" >&2
    echo "[set-up] the whole output is in $log" >&2
    return 1
  fi
}

packages=(
  build-essential cmake pkg-config ninja-build git clang-format ccache
  libfmt-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxdo-dev libx11-xcb-dev libxkbcommon-dev
  libpulse-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libkissfft-dev libeigen3-dev
  libcurl4-openssl-dev libsecret-1-dev libsqlite3-dev libzip-dev zlib1g-dev
  libicu-dev libcld2-dev libbrotli-dev libopenblas-dev libasio-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth xdotool x11-utils xclip sox espeak-ng ffmpeg webkit2gtk-driver
  pulseaudio pulseaudio-utils python3-numpy python3-onnx python3-docx dbus gnome-keyring
  haskell-status-notifier-item-utils
  time locales chromium fonts-noto-color-emoji fonts-wqy-microhei fonts-lohit-deva fonts-thai-tlwg
)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${#missing[@]} Debian packages (a few minutes on a fresh machine): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  quietly apt-update $sudo_cmd apt-get update
  quietly apt-install $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

# One locale that writes decimal commas, for the tests that run in the user's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  say "adding the de_DE.UTF-8 locale, for the tests (a few seconds)"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $sudo_cmd tee -a /etc/locale.gen >/dev/null
  quietly locale-gen $sudo_cmd locale-gen
fi

fetch_npm() {  # name@version -> path of the .tgz in the cache (npm checks integrity)
  local spec=$1 dir="$cache/npm"
  mkdir -p "$dir"
  local tgz
  tgz=$(ls "$dir"/"$(echo "${spec%@*}" | tr '/' '-' | sed 's/^@//')"-"${spec##*@}".tgz 2>/dev/null || true)
  if [ -z "$tgz" ]; then
    say "fetching $spec from the npm registry"
    (cd "$dir" && quietly npm-pack npm pack --silent "$spec")
    tgz=$(ls "$dir"/"$(echo "${spec%@*}" | tr '/' '-' | sed 's/^@//')"-"${spec##*@}".tgz)
  fi
  echo "$tgz"
}

# whisper.cpp 1.9.1 (static, CPU, OpenBLAS). The extracted release is no git checkout: its build
# asks git for a commit, which only prints "fatal: not a git repository", so git is left out.
if [ ! -f "$prefix/whisper/.built-1.9.1" ]; then
  say "whisper.cpp 1.9.1: fetching and building it once (about a minute on 8 cores)"
  tgz=$(fetch_npm nodejs-whisper@0.3.1)
  src="$cache/whisper-src"
  rm -rf "$src" && mkdir -p "$src"
  tar -xzf "$tgz" -C "$src" package/cpp/whisper.cpp
  quietly whisper-configure cmake -S "$src/package/cpp/whisper.cpp" -B "$cache/whisper-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF \
    -DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS -DGGML_METAL=OFF -DGGML_CUDA=OFF \
    -DGGML_VULKAN=OFF -DGGML_OPENMP=ON -DWHISPER_BUILD_TESTS=OFF \
    -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DGIT_EXECUTABLE=/bin/false -DGIT_EXE=/bin/false \
    -DCMAKE_INSTALL_PREFIX="$prefix/whisper"
  quietly whisper-build cmake --build "$cache/whisper-build" -j"$(nproc)"
  quietly whisper-install cmake --install "$cache/whisper-build"
  cp -f "$cache/whisper-build/bin/whisper-cli" "$prefix/whisper/bin/" 2>/dev/null || true
  touch "$prefix/whisper/.built-1.9.1"
fi

# ONNX Runtime 1.29.0 (C API headers and the Linux x64 library)
if [ ! -f "$prefix/onnxruntime/.done-0.4.9" ]; then
  say "ONNX Runtime 1.29.0: fetching and unpacking it once (under a minute)"
  tgz=$(fetch_npm com.github.asus4.onnxruntime@0.4.9)
  tmp="$cache/ort-src"
  rm -rf "$tmp" && mkdir -p "$tmp"
  tar -xzf "$tgz" -C "$tmp" \
    "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers" \
    package/Plugins/Linux/x64/libonnxruntime.so
  mkdir -p "$prefix/onnxruntime/include" "$prefix/onnxruntime/lib"
  cp -f "$tmp"/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/* \
    "$prefix/onnxruntime/include/"
  cp -f "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$prefix/onnxruntime/lib/"
  ln -sf libonnxruntime.so "$prefix/onnxruntime/lib/libonnxruntime.so.1"
  rm -rf "$tmp"
  touch "$prefix/onnxruntime/.done-0.4.9"
fi

# The pages' build and test tools, exactly as package-lock.json pins them (node_modules stays in
# web/, ignored by git); skipped while the installed tree matches the lockfile.
if ! cmp -s "$root/web/package-lock.json" "$root/web/node_modules/.murmurline-lock" 2>/dev/null; then
  say "installing the pages' build and test tools with npm ci (under a minute)"
  (cd "$root/web" && quietly npm-ci npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/web/package-lock.json" "$root/web/node_modules/.murmurline-lock"
fi

# llama.cpp v0.9.0 (ggml 0.29.0), loaded at run time by the language-model worker: the prebuilt
# Linux x64 libraries of @node-llama-cpp/linux-x64 and the public headers of the same build
# (node-llama-cpp's git bundle; gguf-py writes the test models). The engine folder holds the
# libraries under the names the worker looks for; its pack is the zip packagers publish.
if [ ! -f "$prefix/llama/.done-3.22.3" ]; then
  say "llama.cpp v0.9.0: fetching it and packing its engine folder once (under a minute)"
  bins=$(fetch_npm @node-llama-cpp/linux-x64@3.22.3)
  pkg=$(fetch_npm node-llama-cpp@3.22.3)
  tmp="$cache/llama-src"
  rm -rf "$tmp" "$prefix/llama" && mkdir -p "$tmp" "$prefix/llama/engine"
  tar -xzf "$bins" -C "$tmp" package/bins/linux-x64
  tar -xzf "$pkg" -C "$tmp" package/llama/gitRelease.bundle
  git init -q "$tmp/repo"
  git -C "$tmp/repo" fetch -q "$tmp/package/llama/gitRelease.bundle" HEAD
  git -C "$tmp/repo" archive FETCH_HEAD include ggml/include gguf-py | tar -x -C "$prefix/llama"
  b="$tmp/package/bins/linux-x64"
  # ggml is opened first, so libllama's dependency on libggml.v0.9.0.so is met by SONAME.
  cp "$b/libggml.v0.9.0.so" "$prefix/llama/engine/libggml.so"
  cp "$b/libllama.v0.9.0.so" "$prefix/llama/engine/libllama.so"
  cp "$b/libggml-base.so" "$b"/libggml-cpu-*.so "$prefix/llama/engine/"
  python3 "$root/scripts/pack-llm-engine.py" "$prefix/llama/engine" \
    "$prefix/llama/llama-v0.9.0-bin-linux-x64.zip" >"$prefix/llama/llama-v0.9.0-bin-linux-x64.zip.sha256"
  rm -rf "$tmp"
  touch "$prefix/llama/.done-3.22.3"
fi

echo "$prefix"

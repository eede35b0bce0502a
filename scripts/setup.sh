#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Zelvio needs.
# Run as root on Debian 12 (bookworm). Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake pkg-config git ccache clang-format clang-tidy
  libboost1.81-dev libssl-dev nlohmann-json3-dev libtinyxml2-dev libzip-dev
  libglib2.0-dev libfontconfig-dev libsane-dev libcups2-dev
  libcairo2-dev libpango1.0-dev libpng-dev libjpeg62-turbo-dev libgdk-pixbuf-2.0-dev
  libgtk-3-dev libayatana-appindicator3-dev libpoppler-glib-dev
  # the renderer copies PDF pages without drawing them (libqpdf29 at run time)
  libqpdf-dev
  # the renderer's sandbox (seccomp filter)
  libseccomp-dev
  # tests: PDF checks (pdfinfo, pdftotext, pdftoppm) and encrypted test PDFs
  poppler-utils qpdf
  # tests: a font with Chinese and Japanese glyphs for laid-out text
  fonts-droid-fallback
  googletest libgtest-dev libgmock-dev
  # run time
  ca-certificates libnss3-tools pkexec libsane1 sane-utils
  # run time: office documents become PDF through LibreOffice (headless)
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  # tests: private CUPS server, virtual printers, desktop and browser
  cups cups-client cups-bsd cups-ipp-utils cups-filters dbus
  xvfb xdotool imagemagick x11-utils libx11-dev
  chromium openssl socat
  # packaging: the Debian package and its checks
  dpkg-dev lintian systemd
)
# Node.js runs the browser and third-party WebSocket client tests; the machine's
# own Node.js (which may come from elsewhere) is kept when present.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine's own CUPS server is not used: tests start a private one.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now cups.service cups.socket cups.path >/dev/null 2>&1 || true
fi

#!/usr/bin/env bash
# Renders the application images from logo.svg (run it after changing the logo
# and commit the results):
#   app.png          48x48 RGBA PNG (tray fallback, desktop icon)
#   app-256.png      256x256 RGBA PNG (desktop icon)
#   app.ico          one 128x128 32-bit image (tray icon)
#   windows/app.ico  the icon group of the Windows build: 256, 128, 64, 48, 32, 16
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 256 128 64 48 32 16; do
  rsvg-convert --width "$size" --height "$size" --format png logo.svg -o "$work/$size.png"
done
cp "$work/48.png" app.png
cp "$work/256.png" app-256.png
# BMP entries with an alpha channel: 32 bits per pixel.
convert "PNG32:$work/128.png" -define icon:format=bmp app.ico
mkdir -p windows
convert "PNG32:$work/256.png" "PNG32:$work/128.png" "PNG32:$work/64.png" \
        "PNG32:$work/48.png" "PNG32:$work/32.png" "PNG32:$work/16.png" windows/app.ico
identify app.png app-256.png app.ico windows/app.ico

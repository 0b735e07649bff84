#!/usr/bin/env bash
# Builds tests/consumer/main.cpp as a project without CMake would, with one
# compiler line and pkg-config's flags for an installed prefix, and runs it.
#
#   pkg_config_consumer.sh PKGCONFIG_DIR SOURCE OUTPUT_DIR CXX CXXFLAGS=... LDFLAGS=... [EMULATOR ...]
#
# PKGCONFIG_DIR comes first on the search path, so that another installed
# copy of the package is not the one found; Eigen's file is found where the
# system keeps it.
set -euo pipefail
pkgconfig_dir=$1 source=$2 output=$3 cxx=$4 cxxflags=${5#CXXFLAGS=} ldflags=${6#LDFLAGS=}
shift 6
export PKG_CONFIG_PATH=$pkgconfig_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}

found=$(pkg-config --variable=pcfiledir polynomial-fit)
[ "$found" -ef "$pkgconfig_dir" ] || { echo "pkg-config found polynomial-fit in $found, not in $pkgconfig_dir" >&2; exit 1; }

mkdir -p "$output"
read -r -a cxxflags_words <<<"$cxxflags"
read -r -a ldflags_words <<<"$ldflags"
set -x
# shellcheck disable=SC2046  # pkg-config's output is a list of words
"$cxx" ${cxxflags_words[@]+"${cxxflags_words[@]}"} "$source" -o "$output/consumer" \
  $(pkg-config --cflags --libs polynomial-fit) ${ldflags_words[@]+"${ldflags_words[@]}"}
"$@" "$output/consumer"

#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Redraws every figure of docs/figures: each NAME.dot with Graphviz's dot and
# each NAME.gp with gnuplot, into NAME.svg beside its source.
# Usage: tools/draw-figures.sh
# As root it installs graphviz and gnuplot-nox when they are missing;
# otherwise it prints the line to run.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/tools/install-deps.sh" figures

cd "$top/docs/figures"
for source in *.dot; do
  [ -e "$source" ] || continue
  dot -Tsvg "$source" -o "${source%.dot}.svg"
  echo "${source%.dot}.svg"
done
# A plot reads its data files relative to docs/figures and writes to out.
for source in *.gp; do
  [ -e "$source" ] || continue
  gnuplot -e "out='${source%.gp}.svg'" "$source"
  echo "${source%.gp}.svg"
done

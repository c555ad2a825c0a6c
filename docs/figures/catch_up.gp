# SPDX-License-Identifier: GPL-3.0-or-later
# A catch-up's first cycle beside the bare fetch (docs/benchmarks.md,
# "catch_up_bench"). Redraw with tools/draw-figures.sh, which runs
#   gnuplot -e "out='catch_up.svg'" catch_up.gp
# in docs/figures.
if (!exists("out")) out = "catch_up.svg"
set terminal svg size 820,300 font "Helvetica,11" noenhanced
set output out
set border 3
set tics nomirror
set xlabel "seconds from the start"
set xrange [0:100]
set xtics 10
set yrange [0.4:6.6]
set ytics ("15 cores: daemon, cycle 1 (final code)" 6, \
           "15 cores: bare best, over the series" 5, \
           "15 cores: bare, without its confirming round" 4, \
           "2 cores: daemon, cycle 1 (window 256)" 3, \
           "2 cores: bare best, same run" 2, \
           "2 cores: bare, without its confirming round" 1)
set grid xtics lc rgb "#dddddd"
set key inside top right vertical samplen 2 spacing 1.05 font ",10" box lc rgb "#cccccc"
set style fill solid 0.85 border rgb "#555555"
set arrow from graph 0, first 3.5 to graph 1, first 3.5 nohead lc rgb "#999999" dt 2
h = 0.3
plot "catch_up.dat" index 0 using (($2+$3)/2):1:2:3:($1-h):($1+h) with boxxyerror lc rgb "#7f9cc6" title "channel read", \
     "" index 1 using (($2+$3)/2):1:2:3:($1-h):($1+h) with boxxyerror lc rgb "#e0a458" title "fetches / gets", \
     "" index 2 using (($2+$3)/2):1:2:3:($1-h):($1+h) with boxxyerror lc rgb "#bbbbbb" title "rest of the cycle", \
     "" index 3 using (($2+$3)/2):1:2:3:($1-h):($1+h) with boxxyerror lc rgb "#a7b8cc" title "cycle 1, not split", \
     "" index 4 using (($2+$3)/2):1:2:3:($1-h/2):($1+h/2) with boxxyerror fs pattern 4 lc rgb "#555555" title "range of the runs", \
     "" index 0 using (($2+$3)/2):1:(sprintf("%.2f", $3-$2)) with labels center font ",9" notitle, \
     "" index 1 using (($2+$3)/2):1:(sprintf("%.2f", $3-$2)) with labels center font ",9" notitle, \
     "" index 2 using ($3):1:(sprintf(" %.2f", $3)) with labels left font ",9" notitle, \
     "" index 3 using ($3):1:(sprintf(" %.2f", $3)) with labels left font ",9" notitle, \
     "" index 1 using ($3):1:($1 < 6 ? sprintf(" %.2f", $3) : "") with labels left font ",9" notitle, \
     "" index 4 using ($3):1:(sprintf(" %.0f-%.0f", $2, $3)) with labels left font ",9" notitle

# "<wall s> <cpu s> <peak KiB>" from the report of /usr/bin/time -v (run with -F': ');
# cpu is user + system time.
/Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
/User time \(seconds\)/ { cpu += $2 }
/System time \(seconds\)/ { cpu += $2 }
/Maximum resident set size/ { kib = $2 }
END { printf "%.2f %.2f %d\n", wall, cpu, kib }

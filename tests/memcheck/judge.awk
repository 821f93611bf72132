# Reads valgrind's XML report and prints one line per error record: its kind
# and whether any frame of its stack lies in Zendrel.so. Sets the exit
# status to 1 when a definite or indirect leak, or any memory error, has
# such a frame; R's own leaks at exit have none and are only counted.
/<error>/        { in_error = 1; kind = ""; ours = 0; what = "" }
in_error && /<kind>/ { kind = $0; gsub(/.*<kind>|<\/kind>.*/, "", kind) }
in_error && /<obj>.*Zendrel\.so<\/obj>/ { ours = 1 }
in_error && /<text>/ && what == "" { what = $0; gsub(/.*<text>|<\/text>.*/, "", what) }
/<\/error>/ {
  in_error = 0
  leak = kind ~ /^Leak_(Definitely|Indirectly)Lost$/
  if (kind ~ /^Leak_/ && !leak) next
  if (leak) total++
  if (ours) { bad++; print "Zendrel: " kind ": " what }
}
END {
  printf "memcheck: %d definite or indirect loss records in the whole process, %d errors or losses through Zendrel.so\n", total, bad
  exit bad > 0
}

# Inclusive instructions per call of the functions named in funcs (regular expressions
# separated by "|", from scripts/bench.sh), read from
# `callgrind_annotate --inclusive=yes --tree=caller`: in each block the "<" lines name the
# callers with their call counts, the "*" line the function and its inclusive cost.
BEGIN { n = split(funcs, want, "|") }
/^[[:space:]]*$/ { calls = 0; next }
/ < / {
  if (match($0, /\(([0-9,]+)x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); calls += c }
  next
}
/ \* / {
  ir = $1; gsub(",", "", ir)
  for (i = 1; i <= n; i += 1) if ($0 ~ want[i] && calls > 0 && !(want[i] in done)) {
    done[want[i]] = 1
    name = $0; sub(/.*\*  \?\?\?:/, "", name); sub(/ \[.*/, "", name)
    printf "%-60s %8d calls %8.0f instructions/call\n", name, calls, ir / calls
  }
}

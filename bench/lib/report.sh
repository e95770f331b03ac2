# Samples and the report of bench/run (sourced). Every sample is one JSON
# object {row, system, round, value, unit} on a line of <scratch>/samples.jsonl,
# kept as the array <scratch>/samples.json when the run ends.
# Needs: $scratch.

record_sample() {
  jq -cn --arg row "$1" --arg system "$2" --argjson round "$3" --argjson value "$4" --arg unit "${5:-ms}" \
    '{row: $row, system: $system, round: $round, value: $value, unit: $unit}' >> "$scratch/samples.jsonl"
}

# The samples as one JSON array, left beside the report.
keep_samples() {
  [[ -f $scratch/samples.jsonl ]] && jq -s . "$scratch/samples.jsonl" > "$scratch/samples.json"
  rm -f "$scratch/samples.jsonl"
}

# read_stats: every row's figures, from one pass over the samples, for stats
# (a pass per row and system costs seconds of jq starts). Call it once the
# samples are all in, outside the command substitutions that call stats.
declare -A row_stats=()
read_stats() {
  [[ -f $scratch/samples.jsonl ]] || return 0
  local key figures
  while IFS=$'\t' read -r key figures; do row_stats[$key]=$figures; done < <(jq -rs '
    group_by([.row, .system])[] | "\(.[0].row) \(.[0].system)\t\([.[].value] | sort |
      "\(length) \(.[0]) \(.[length / 2 | floor]) \(.[(length * 0.95 | ceil) - 1]) \(.[-1])")"' \
    "$scratch/samples.jsonl")
}

# stats <row> <system>: "n min median p95 max", nothing without samples. The
# median of an even count is the upper middle one.
stats() { printf '%s' "${row_stats["$1 $2"]:-}"; }

report_header() {
  printf '%-44s %-22s %4s %9s %9s %9s %9s %8s\n' "row" "system" "n" "min" "median" "p95" "max" "ratio"
}

# report_line <label> <system> <"n min median p95 max" or nothing> <ratio> <unit>
report_line() {
  if [[ -z $3 ]]; then
    printf '%-44s %-22s %s\n' "$1" "$2" "not measured"
    return
  fi
  local n min median p95 max
  read -r n min median p95 max <<< "$3"
  printf '%-44s %-22s %4d %9.1f %9.1f %9.1f %9.1f %8s  %s\n' "$1" "$2" "$n" "$min" "$median" "$p95" "$max" "$4" "$5"
}

# report_row <row> <title> <unit> <system> [<anchor system>:<anchor label>...]:
# the system's figures, then each anchor's with the ratio of the medians.
report_row() {
  local row=$1 title=$2 unit=$3 system=$4 ours theirs anchor ours_median theirs_median
  shift 4
  ours=$(stats "$row" "$system")
  read -r _ _ ours_median _ <<< "$ours"
  report_line "$title" "$system" "$ours" "" "$unit"
  for anchor in "$@"; do
    theirs=$(stats "$row" "${anchor%%:*}")
    read -r _ _ theirs_median _ <<< "$theirs"
    report_line "" "${anchor#*:}" "$theirs" "$(awk -v a="$ours_median" -v b="$theirs_median" \
      'BEGIN { if (a != "" && b > 0) printf "%.2fx", a / b; else print "-" }')" "$unit"
  done
}

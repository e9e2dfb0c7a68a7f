#!/usr/bin/env bash
# Fails when a module includes or links a module above it. The order is the table of modules in
# docs/design.md (the rows between "<!-- module order -->" and "<!-- end of module order -->"): a module
# may include and link only the modules in rows above its own. Tests, benchmarks and programs/ are not
# modules and may use any of them.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
doc=$root/docs/design.md

declare -A rank_of_prefix rank_of_target name_of_rank
folders=()
folder_ranks=()
rank=0
while IFS='|' read -r _ name folder prefix target _; do
  name=$(echo "$name" | tr -d ' `'); folder=$(echo "$folder" | tr -d ' `')
  prefix=$(echo "$prefix" | tr -d ' `'); target=$(echo "$target" | tr -d ' `')
  [[ -z $name || $name == Module || $name == ---* ]] && continue
  rank=$((rank + 1))
  name_of_rank[$rank]=$name
  rank_of_prefix[${prefix%/}]=$rank
  rank_of_target[$target]=$rank
  folders+=("$folder")
  folder_ranks+=("$rank")
done < <(sed -n '/<!-- module order -->/,/<!-- end of module order -->/p' "$doc" | grep '^|')
if ((rank == 0)); then
  echo "check_layers: no module order found in $doc" >&2
  exit 2
fi

status=0
for i in "${!folders[@]}"; do
  dir=$root/${folders[$i]}
  own=${folder_ranks[$i]}
  [[ -d $dir ]] || continue
  # Includes: the first path component of every quoted include names a module.
  while IFS= read -r hit; do
    file=${hit%%:*}; rest=${hit#*:}; line=${rest%%:*}
    inc=$(echo "$rest" | sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1/')
    other=${rank_of_prefix[$inc]:-}
    if [[ -n $other ]] && ((other > own)); then
      echo "${file#$root/}:$line: ${name_of_rank[$own]} includes ${name_of_rank[$other]}, a module above it" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$dir" --include='*.h' --include='*.cpp' || true)
  # Links: every module target named in the module's CMake files.
  while IFS= read -r cm; do
    for word in $(sed -E 's/#.*//' "$cm" | tr '()' '  '); do
      other=${rank_of_target[$word]:-}
      if [[ -n $other ]] && ((other > own)); then
        echo "${cm#$root/}: ${name_of_rank[$own]} links $word (${name_of_rank[$other]}), a module above it" >&2
        status=1
      fi
    done
  done < <(find "$dir" -name CMakeLists.txt)
done
if ((status == 0)); then echo "check_layers: every module keeps to the order of docs/design.md"; fi
exit $status

#!/bin/sh
# Fetches the CycloneDX JSON schemas that the bill of materials is checked
# against: res/schema of the npm package @cyclonedx/cyclonedx-library at a
# fixed version, unpacked into FOLDER (kept there for the next run).
#
#   fetch_cyclonedx_schemas.sh FOLDER
set -eu
[ $# -eq 1 ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
version=10.5.1
folder=$1
if [ -f "$folder/$version/package/res/schema/bom-1.5.SNAPSHOT.schema.json" ]; then
  echo "schemas of @cyclonedx/cyclonedx-library $version: $folder/$version"
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "$0: npm is needed (scripts/deps.sh installs it)" >&2; exit 1; }
rm -rf "$folder/$version"
mkdir -p "$folder/$version"
npm pack --loglevel=error --pack-destination "$folder/$version" "@cyclonedx/cyclonedx-library@$version" >/dev/null
tar -xzf "$folder/$version/cyclonedx-cyclonedx-library-$version.tgz" -C "$folder/$version" package/res/schema
echo "schemas of @cyclonedx/cyclonedx-library $version: $folder/$version"

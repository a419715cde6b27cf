#!/usr/bin/env bash
# Prepares on the host what a Windows program under Wine cannot make for
# itself: symbolic links, a small file system that a test can fill up, and
# a second one that a link leads to (mounting needs root; without, those
# cases are skipped).
#
# Usage: host_folders.sh setup|cleanup FOLDER
set -euo pipefail
action=$1
folder=$2

cleanup() {
    local mount
    for mount in full-disk other-volume; do
        if mountpoint -q "$folder/$mount" 2>/dev/null; then
            # A test that was killed may still hold a file there.
            umount "$folder/$mount" || umount -l "$folder/$mount"
        fi
    done
    rm -rf "$folder"
}

case "$action" in
    setup)
        cleanup
        mkdir -p "$folder/link" "$folder/link-target" "$folder/zero"
        printf '{}' >"$folder/link-target/preset.json"
        ln -s ../link-target/preset.json "$folder/link/preset.json"
        ln -s /dev/zero "$folder/zero/preset.json"
        mkdir -p "$folder/backup-link" "$folder/backup-victim"
        printf 'a file of the user'"'"'s, outside the preset'"'"'s folder\r\n' >"$folder/backup-victim/victim.txt"
        ln -s ../backup-victim/victim.txt "$folder/backup-link/preset.json.bak"
        # Links put at the save's own names: the lock's, to a user's file
        # and to none; the first temporary name's, to none.
        mkdir -p "$folder/lock-link" "$folder/lock-victim" "$folder/temporary-link" "$folder/temporary-victim" \
            "$folder/dangling-lock-link" "$folder/dangling-lock-victim"
        printf 'a file of the user'"'"'s, outside the preset'"'"'s folder\r\n' >"$folder/lock-victim/victim.txt"
        ln -s ../lock-victim/victim.txt "$folder/lock-link/preset.json.lock"
        ln -s ../temporary-victim/nowhere.txt "$folder/temporary-link/preset.json.save0.tmp"
        ln -s ../dangling-lock-victim/nowhere.txt "$folder/dangling-lock-link/preset.json.lock"
        if [[ $(id -u) -eq 0 ]]; then
            mkdir "$folder/full-disk"
            mount -t tmpfs -o size=64k tmpfs "$folder/full-disk" || rmdir "$folder/full-disk"
            # A preset linked to a file on a second file system, where no
            # rename from beside the link can reach.
            mkdir "$folder/other-volume" "$folder/volume-link"
            if mount -t tmpfs -o size=1m tmpfs "$folder/other-volume"; then
                printf '{}' >"$folder/other-volume/preset.json"
                ln -s ../other-volume/preset.json "$folder/volume-link/preset.json"
            else
                rmdir "$folder/other-volume" "$folder/volume-link"
            fi
        fi
        ;;
    cleanup)
        cleanup
        ;;
    *)
        echo "usage: $0 setup|cleanup FOLDER" >&2
        exit 2
        ;;
esac

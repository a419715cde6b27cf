# Counts the reads of the whole crowded folder that each run of whole_run's
# scan pass made, from `strace -f -q -y -s 4096 -e trace=execve,clone,
# clone3,fork,vfork,getdents64` of that pass. Under Wine each lookup of a
# name that does not exist reads the whole folder, so the count is what a
# run's missing names cost, whatever Wine's version does to find them.
#
# The environment names what the pass ran: SCAN_FOLDER (the folder's host
# path), SCAN_ROUNDS, and SCAN_LABELS and SCAN_PATHS (one a line, in
# whole_run's order: the tools, then the floor twice, moving and
# replacing). Prints "folder scans per run: LABEL N" for each.

function fail(message) {
    print "folder scans: " message > "/dev/stderr"
    failed = 1
    exit 1
}

# Windows paths as strace quotes them, with their backslashes doubled, and
# as whole_run was given them: compared without any, and without case.
function plain(path) {
    gsub(/\\/, "", path)
    return tolower(path)
}

function returned(line) {
    return match(line, / = -?[0-9]+/) ? substr(line, RSTART + 3, RLENGTH - 3) + 0 : -1
}

BEGIN {
    folder = ENVIRON["SCAN_FOLDER"]
    rounds = ENVIRON["SCAN_ROUNDS"] + 0
    programs = split(ENVIRON["SCAN_LABELS"], label, "\n")
    if (split(ENVIRON["SCAN_PATHS"], path, "\n") != programs || programs < 3 || rounds < 1)
        fail("SCAN_LABELS, SCAN_PATHS or SCAN_ROUNDS is wrong")
    tools = programs - 2
    for (i = 1; i <= programs; ++i)
        known[plain(path[i])] = 1
}

NR == 1 { launcher = $1 }

# strace prints a call that another process's calls cut into in two halves:
# the rules below see it whole, once it has returned.
/ <unfinished \.\.\.>$/ {
    sub(/ <unfinished \.\.\.>$/, "")
    pending[$1] = $0
    next
}
$2 == "<..." {
    if (!($1 in pending))
        next
    rest = $0
    sub(/^[0-9]+ <\.\.\. [a-z0-9_]+ resumed>/, "", rest)
    tid = $1
    $0 = pending[tid] rest
    delete pending[tid]
}

{ tid = $1 }

# A process, threads and forks included, is whoever made it until it runs
# a program of its own.
$2 ~ /^(clone3?|v?fork)\(/ && match($0, / = [0-9]+$/) {
    child = substr($0, RSTART + 3) + 0
    if (!(child in parent))
        parent[child] = tid
}

# Wine starts a Windows program as the loader with the program's path next.
$2 ~ /^execve\(/ && $0 ~ / = 0$/ && tid != launcher && !(tid in leads) {
    rest = substr($0, index($0, "[\"") + 2)
    rest = substr(rest, index(rest, "\", \"") + 4)
    program = substr(rest, 1, index(rest, "\"") - 1)
    if (plain(program) in known) {
        leads[tid] = ++started
        ran[started] = plain(program)
        replacing[started] = index(rest, "\", \"replace\"]") > 0
    }
}

$2 == "+++" && $0 ~ /exited with 0 \+\+\+$/ && (tid in leads) { ended[leads[tid]] = 1 }

$2 ~ /^getdents64\(/ {
    rest = substr($0, index($0, "getdents64(") + 11)
    descriptor = substr(rest, 1, index(rest, ">, ") - 1)
    if (substr(descriptor, index(descriptor, "<") + 1) != folder)
        next
    seen = 1
    result = returned($0)
    # A read ends where getdents64 returns nothing after it returned entries.
    if (result == 0 && last[tid, descriptor] > 0)
        reads[tid]++
    last[tid, descriptor] = result
}

END {
    if (failed)
        exit 1
    if (!seen)
        fail("the trace holds no read of " folder)
    for (t in reads) {
        at = t
        while (!(at in leads) && (at in parent))
            at = parent[at]
        if (at in leads)
            scans[leads[at]] += reads[t]
    }
    # Only the runs that whole_run kept: a start that Wine ended early is
    # made again and does not end well.
    done = 0
    for (i = 1; i <= started; ++i) {
        if (!(i in ended))
            continue
        round = int(done / programs)
        which = done % programs + 1
        # The tools trade places every other round, as whole_run has them.
        if (tools == 2 && round % 2 == 1 && which <= 2)
            which = 3 - which
        if (ran[i] != plain(path[which]) || replacing[i] != (which == programs))
            fail("run " done + 1 " of the trace is not the " label[which] " whole_run had next")
        count[which, round] = scans[i] + 0
        ++done
    }
    if (done != rounds * programs)
        fail("the trace holds " done " finished runs, not " rounds * programs)
    for (which = 1; which <= programs; ++which) {
        low = high = count[which, 0]
        each = ""
        for (round = 0; round < rounds; ++round) {
            n = count[which, round]
            low = n < low ? n : low
            high = n > high ? n : high
            each = each (round ? " " : "") n
        }
        if (low == high)
            print "folder scans per run: " label[which] " " low
        else
            print "folder scans per run: " label[which] " " low " to " high " (each run: " each ")"
    }
}

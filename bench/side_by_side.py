"""Adds to a report of bench/bench.py the same figures from other interpreters.

Usage (bench/run.sh calls this when it has run bench.py under more than one
interpreter version):

    python3 bench/side_by_side.py MAIN OTHER [OTHER ...]

Each file is a report as bench.py writes it, the first from the run under
the module's first target (CPython 3.10), each other from a run under another
version. A section is appended to MAIN that shows every table found in all
the reports, under the same heading and with the same header, once more with
the reports side by side: the rows joined in order, a column whose cells are
the same in every report shown once, each other column once per report,
headed with that report's interpreter version. A table whose rows do not
line up between the reports is named and left out.

Standard library only.
"""
import re
import sys


def version_of(text, path):
    match = re.search(r"; CPython ([0-9][0-9.]*[0-9a-z+]*);", text)
    if not match:
        raise SystemExit("%s: no 'CPython X.Y.Z' in its Machine line" % path)
    return match.group(1)


def machine_of(text):
    for line in text.splitlines():
        if line.startswith("Machine: "):
            return line[len("Machine: "):]
    return "unknown"


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def tables(text):
    """[(heading, header, rows)] in the order they appear; heading is the
    text of the nearest heading above the table."""
    found = []
    heading = ""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line.startswith("|") and i + 1 < len(lines) and re.match(r"^\|(\s*:?-+:?\s*\|)+$", lines[i + 1]):
            header = cells(line)
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            found.append((heading, header, rows))
            continue
        i += 1
    return found


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def side_by_side(versions, same_tables):
    """One table from the same table of each report, or None when their rows
    do not line up."""
    header = same_tables[0][1]
    all_rows = [table[2] for table in same_tables]
    if any(len(rows) != len(all_rows[0]) for rows in all_rows):
        return None
    for row_group in zip(*all_rows):
        if any(len(row) != len(header) or row[0] != row_group[0][0] for row in row_group):
            return None
    shared = [all(len({rows[r][c] for rows in all_rows}) == 1 for r in range(len(all_rows[0])))
              for c in range(len(header))]
    shared[0] = True
    new_header = []
    for c, name in enumerate(header):
        if shared[c]:
            new_header.append(name)
        else:
            new_header += ["%s, %s" % (name, version) for version in versions]
    new_rows = []
    for r in range(len(all_rows[0])):
        row = []
        for c in range(len(header)):
            if shared[c]:
                row.append(all_rows[0][r][c])
            else:
                row += [rows[r][c] for rows in all_rows]
        new_rows.append(row)
    return markdown_table(new_header, new_rows)


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: side_by_side.py MAIN OTHER [OTHER ...]")
    paths = sys.argv[1:]
    texts = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    full_versions = [version_of(text, path) for text, path in zip(texts, paths)]
    versions = [".".join(v.split(".")[:2]) for v in full_versions]
    parsed = [tables(text) for text in texts]

    parts = ["## Side by side: CPython %s\n" % ", ".join(full_versions),
             "The same benchmark run once under each interpreter version the module is built for, "
             "one run after the other on this machine; the figures above are those of CPython %s. "
             "Each table below joins a table of each run: a column that differs between the runs "
             "is shown for each version. The ratios are the ones to compare, each taken within its "
             "own run.\n" % full_versions[0]]
    for version, text, path in zip(full_versions, texts, paths):
        parts.append("- CPython %s (full report: `%s`): %s" % (version, path, machine_of(text)))
    parts.append("")
    left_out = []
    for heading, header, _ in parsed[0]:
        same = []
        for report in parsed:
            match = [t for t in report if t[0] == heading and t[1] == header]
            if len(match) != 1:
                break
            same.append(match[0])
        table = side_by_side(versions, same) if len(same) == len(parsed) else None
        if table is None:
            left_out.append(heading)
            continue
        parts.append("### " + heading + "\n")
        parts.append(table + "\n")
    if left_out:
        parts.append("Left out, as their rows differ between the runs: %s.\n" % "; ".join(left_out))

    with open(paths[0], "a", encoding="utf-8") as f:
        f.write("\n" + "\n".join(parts))
    print("side_by_side.py: added CPython %s beside %s in %s"
          % (", ".join(full_versions[1:]), full_versions[0], paths[0]))


if __name__ == "__main__":
    main()

"""Helpers of the cohort workflow: the subjects table, the per-subject status
file, error lines from the programs' console output and the cohort tables.

Only the Python standard library is used, so the Snakefile and the job
scripts can import this module wherever Snakemake runs them.
"""

import csv
import io
import os
import re
import subprocess

SUBJECT_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")

# Columns of a subject's status file (a header line and one row).
STATUS_FIELDS = ["subject", "status", "step", "exit_status", "error", "volumes", "log"]

# Columns of the failure list.
FAILURE_FIELDS = ["subject", "step", "exit_status", "error", "log"]

# A source location that ITK prints on its own line before the message.
_LOCATION = re.compile(r"^\S+:\d+:$")


class TableError(ValueError):
    pass


def split_image(entry):
    """FILE[:ORIENTATION] -> (file, orientation or None).

    Mirrors quenra-params: the text after the last ':' is an orientation only
    when it is "file" or three letters of R, L, A, P, I, S (any case), so
    file names may themselves hold ':'.
    """
    colon = entry.rfind(":")
    if colon >= 0:
        tail = entry[colon + 1:]
        upper = tail.upper()
        if tail == "file" or (len(upper) == 3 and all(c in "RLAPIS" for c in upper)):
            return entry[:colon], tail
    return entry, None


def read_subjects(path):
    """Reads the subjects table: tab-separated, one subject per line, the
    subject id first and then one or more images (FILE[:ORIENTATION]).

    Blank lines and lines starting with '#' are skipped; a first line whose
    first cell is "subject" is a header. Returns [(id, [image entry, ...])]
    in table order.
    """
    subjects = []
    seen = set()
    first = True
    with open(path, newline="") as table:
        for number, line in enumerate(table, start=1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [c.strip() for c in line.split("\t")]
            if first and cells[0].lower() == "subject":
                first = False
                continue
            first = False
            subject, images = cells[0], [c for c in cells[1:] if c]
            where = "%s line %d" % (path, number)
            if not SUBJECT_ID.match(subject):
                raise TableError(
                    "%s: subject id %r: use letters, digits, '.', '_' and '-', starting with a letter or digit "
                    "(columns are separated by tabs)" % (where, subject))
            if subject in seen:
                raise TableError("%s: subject %s is listed twice" % (where, subject))
            seen.add(subject)
            subjects.append((subject, images))
    if not subjects:
        raise TableError("%s: no subjects listed" % path)
    return subjects


def first_error_line(text, program, exit_status):
    """The line of a program's console output that says what went wrong."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    # ITK errors: "itk::ERROR: Class(0x...): message" after a location line.
    for line in lines:
        if "ERROR:" in line:
            return line
    # The programs' own messages start with their name; a line ending in ':'
    # introduces the message on the following lines.
    for i, line in enumerate(lines):
        if line.startswith(program + ":"):
            if not line.endswith(":"):
                return line
            for following in lines[i + 1:]:
                if not _LOCATION.match(following):
                    return following
            return line
    if lines:
        return lines[-1]
    if exit_status < 0:
        return "%s was ended by signal %d" % (program, -exit_status)
    return "%s exited with status %d" % (program, exit_status)


def _one_line(text):
    return " ".join(str(text).split())


def write_whole(path, text):
    """Writes text (UTF-8) or bytes as the whole file under a temporary
    name, flushed and synced, and renames it into place, so a file that
    exists is always complete; a failed write (a full disk) raises OSError
    naming the file and leaves no temporary."""
    partial = path + ".partial"
    data = text.encode("utf-8") if isinstance(text, str) else text
    try:
        with open(partial, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(partial, path)
    except OSError as error:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise OSError(error.errno, "Cannot write %s: %s" % (path, error.strerror or error)) from error


def write_status(path, values, fields=STATUS_FIELDS):
    """Writes a status file whole (see write_whole): a header of the fields
    and one row of their values."""
    row = [_one_line(values.get(field, "")) for field in fields]
    write_whole(path, "\t".join(fields) + "\n" + "\t".join(row) + "\n")


def read_status(path, fields=STATUS_FIELDS):
    """Reads a status file written by write_status with the same fields."""
    with open(path, newline="", encoding="utf-8") as status:
        lines = status.read().splitlines()
    if len(lines) < 2 or lines[0].split("\t") != fields:
        raise TableError("%s is not a status file" % path)
    cells = lines[1].split("\t")
    cells += [""] * (len(fields) - len(cells))
    return dict(zip(fields, cells))


def read_volumes(path):
    """Reads a run's volumes table (label,name,voxels,volume_mL; a last row
    "total"). Returns ([(label, name, millilitres)] for the tissue labels,
    total millilitres)."""
    tissues = []
    total = None
    with open(path, newline="") as table:
        rows = list(csv.reader(table))
    if not rows or rows[0] != ["label", "name", "voxels", "volume_mL"]:
        raise TableError("%s has no volumes header" % path)
    for row in rows[1:]:
        if len(row) != 4:
            raise TableError("%s: malformed row %s" % (path, ",".join(row)))
        if row[0] == "total":
            total = row[3]
        elif row[0] != "0":
            tissues.append((int(row[0]), row[1], row[3]))
    if total is None:
        raise TableError("%s has no total row" % path)
    return tissues, total


_REGISTRATION_CHECK = re.compile(r"^Atlas registration check: .*\((\w+)\)\s*$", re.MULTILINE)


def read_registration_verdict(log_path):
    """The verdict of the atlas registration check in a run's log ("good",
    "poor"), or "" when the log has none or cannot be read."""
    try:
        with open(log_path, errors="replace") as log:
            found = _REGISTRATION_CHECK.findall(log.read())
    except OSError:
        return ""
    return found[-1] if found else ""


def gather(subject_statuses, volumes_file, failures_file):
    """Writes the cohort tables from [(subject, status dict)] in table order:
    one row of tissue volumes (mL) per segmented subject, and the failed
    subjects with their first error line. Returns (segmented, failed)."""
    segmented = []
    failed = []
    volume_tables = {}
    for subject, status in subject_statuses:
        if status["status"] == "ok":
            volume_tables[subject] = status["volumes"]
            try:
                segmented.append((subject, read_volumes(status["volumes"])))
                continue
            except (OSError, ValueError) as error:
                status = dict(status, step="gather", error=str(error))
        failed.append(dict(status, subject=subject))

    # Columns: every tissue label seen, in label order, named after the first
    # subject that has it.
    names = {}
    for _, (tissues, _) in segmented:
        for label, name, _ in tissues:
            names.setdefault(label, name)
    labels = sorted(names)

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["subject"] + [names[label] + "_mL" for label in labels] + ["total_mL", "registration"])
    for subject, (tissues, total) in segmented:
        volume = {label: value for label, _, value in tissues}
        # The run's own log lies beside its volumes table, named after the suffix (the subject).
        verdict = read_registration_verdict(os.path.join(os.path.dirname(volume_tables[subject]), subject + ".log"))
        writer.writerow([subject] + [volume.get(label, "") for label in labels] + [total, verdict])
    write_whole(volumes_file, out.getvalue())

    failures = "\t".join(FAILURE_FIELDS) + "\n"
    for status in failed:
        failures += "\t".join(_one_line(status.get(field, "")) for field in FAILURE_FIELDS) + "\n"
    write_whole(failures_file, failures)
    return len(segmented), len(failed)


def run_steps(steps, log, env, status):
    """Runs the (program, arguments) steps in turn (see run_step) until one
    fails, which status records (status, step, exit_status, error).
    Returns True when every step succeeded."""
    for program, arguments in steps:
        exit_status, errors = run_step(program, arguments, log, env)
        if exit_status != 0:
            name = os.path.basename(program)
            status.update(status="failed", step=name, exit_status=exit_status,
                          error=first_error_line(errors, name, exit_status))
            return False
    return True


def run_step(program, arguments, log, env):
    """Runs one program with its standard output going straight to the log
    and its standard error collected (and then appended to the log).
    Returns (exit status, standard error text)."""
    command = [program] + arguments
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    try:
        child = subprocess.run(command, stdout=log, stderr=subprocess.PIPE, env=env)
    except OSError as error:
        message = "cannot run %s: %s" % (program, error.strerror or error)
        log.write(message + "\n")
        return 127, message
    errors = child.stderr.decode("utf-8", "replace")
    if errors.strip():
        log.write("--- standard error of %s ---\n%s" % (os.path.basename(program), errors))
        if not errors.endswith("\n"):
            log.write("\n")
    log.write("--- %s exit status %d ---\n\n" % (os.path.basename(program), child.returncode))
    log.flush()
    return child.returncode, errors

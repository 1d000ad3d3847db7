"""quenra-bids: segments the T1-weighted scans of a BIDS dataset with QUENRA
and writes BIDS derivatives, in the manner of a BIDS App:

    quenra-bids BIDS_DIR OUTPUT_DIR participant --atlas ATLAS_DIR [options]
    quenra-bids BIDS_DIR OUTPUT_DIR group

`participant` runs one Snakemake job per selected subject and session (the
workflow beside this file), so Snakemake's --cores, --cluster, --slurm and
--profile work as for the cohort workflow; `group` gathers the finished
sessions into tissue_volumes.tsv and index.html.

Only the Python standard library is used.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

import bidsderiv
from bidsderiv import Refusal

BIDS_VERSION = "1.8.0"
CONTRASTS = {"t2": "T2w", "pd": "PDw"}

# quenra-bids' own options and how many values each takes ("+": one or more).
OWN_OPTIONS = {
    "--atlas": 1,
    "--participant-label": "+",
    "--participant_label": "+",
    "--session-label": "+",
    "--session_label": "+",
    "--t2": 0,
    "--pd": 0,
    "--run": 1,
    "--acq": 1,
    "--threads": 1,
    "--mem-mb": 1,
    "--runtime": 1,
}
# Snakemake options passed on as they are.
SNAKEMAKE_OPTIONS = {
    "--cores": 1,
    "-c": 1,
    "--jobs": 1,
    "-j": 1,
    "--cluster": 1,
    "--slurm": 0,
    "--profile": 1,
    "--default-resources": "+",
    "--latency-wait": 1,
    "--dry-run": 0,
    "-n": 0,
    "--rerun-incomplete": 0,
}
# quenra-params options that quenra-bids sets itself.
SET_HERE = {"--suffix": "the session's name", "--output": "the output folder", "--image": "the dataset",
            "--format": "NIfTI, the derivatives' format"}


def usage():
    return (
        "Usage: quenra-bids BIDS_DIR OUTPUT_DIR participant --atlas ATLAS_DIR [options]\n"
        "       quenra-bids BIDS_DIR OUTPUT_DIR group [--participant-label L ...] [--session-label S ...]\n"
        "\n"
        "Selection:\n"
        "  --participant-label L ...  subjects (with or without sub-); default: all\n"
        "  --session-label S ...      sessions (with or without ses-); default: all\n"
        "  --t2, --pd                 add the session's T2w / PDw scan as a further image\n"
        "  --run N, --acq LABEL       choose one scan where a session has several of a contrast\n"
        "Jobs:\n"
        "  --threads N                worker threads per session (default 1)\n"
        "  --mem-mb M, --runtime MIN  memory and run time a session's job asks a cluster for\n"
        "                             (default 4000 MB, 60 minutes)\n"
        "  --cores N, --jobs N, --cluster CMD, --slurm, --profile DIR, --default-resources ...,\n"
        "  --latency-wait S, --dry-run, --rerun-incomplete\n"
        "                             passed to Snakemake (default --cores all); anything after\n"
        "                             a lone -- as well\n"
        "Segmentation: every option of quenra-params except --suffix, --output, --image and\n"
        "  --format (set here) passes through, e.g. --clean-up reconstruct, --warp;\n"
        "  --atlas-orientation defaults to file. quenra-params --help lists them.\n")


def parse_arguments(argv):
    """Splits the command line into the positional arguments, quenra-bids'
    own options, Snakemake's options and the options for quenra-params."""
    if any(a in ("-h", "--help") for a in argv[:3]) or not argv:
        return None
    positional = []
    own = {}
    snakemake = []
    forwarded = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            snakemake += argv[i + 1:]
            break
        if arg in ("-h", "--help"):
            return None
        if not arg.startswith("-") or arg == "-":
            if len(positional) == 3:
                raise Refusal("Unexpected argument %s: give BIDS_DIR, OUTPUT_DIR and the level "
                              "(participant or group) once, then options" % arg)
            positional.append(arg)
            i += 1
            continue
        name, equals, inline = arg.partition("=")
        table = OWN_OPTIONS if name in OWN_OPTIONS else SNAKEMAKE_OPTIONS if name in SNAKEMAKE_OPTIONS else None
        if table is None:
            # A quenra-params option: it takes the following words that are
            # not options (quenra-params itself checks them).
            if name in SET_HERE:
                raise Refusal("%s is set by quenra-bids (%s); leave it out" % (name, SET_HERE[name]))
            forwarded.append(arg)
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                forwarded.append(argv[i])
                i += 1
            continue
        arity = table[name]
        values = [inline] if equals else []
        i += 1
        if arity == "+":
            while i < len(argv) and not argv[i].startswith("-"):
                values.append(argv[i])
                i += 1
            if not values:
                raise Refusal("%s needs at least one value" % name)
        elif arity == 1 and not equals:
            if i >= len(argv) or (argv[i].startswith("-") and name != "--cluster"):
                raise Refusal("%s needs a value" % name)
            values.append(argv[i])
            i += 1
        elif arity == 0 and equals:
            raise Refusal("%s takes no value" % name)
        if table is SNAKEMAKE_OPTIONS:
            snakemake += [name] + values
        else:
            key = name.lstrip("-").replace("_", "-")
            if key in own and arity != "+":
                raise Refusal("--%s is given twice" % key)
            own.setdefault(key, [])
            own[key] += values
    if len(positional) != 3:
        raise Refusal("Give BIDS_DIR, OUTPUT_DIR and the level (participant or group)")
    if positional[2] not in ("participant", "group"):
        raise Refusal("Unknown analysis level %s: use participant or group" % positional[2])
    return positional, own, snakemake, forwarded


def strip_prefix(label, prefix):
    return label[len(prefix):] if label.startswith(prefix) else label


def whole_number(option, text, least):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < least:
        raise Refusal("%s needs a whole number of at least %d, not %s" % (option, least, text))
    return int(text)


# ---------------------------------------------------------------------------
# The dataset


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        raise Refusal("Cannot read %s: %s" % (path, error))


def dataset_subjects(bids_dir):
    if not os.path.isdir(bids_dir):
        raise Refusal("%s is not a folder" % bids_dir)
    if not os.path.isfile(os.path.join(bids_dir, "dataset_description.json")):
        raise Refusal("%s is not a BIDS dataset: it has no dataset_description.json" % bids_dir)
    description = read_json(os.path.join(bids_dir, "dataset_description.json"))
    if not isinstance(description, dict):
        raise Refusal("%s/dataset_description.json does not hold a JSON object" % bids_dir)
    subjects = sorted(strip_prefix(name, "sub-") for name in os.listdir(bids_dir)
                      if name.startswith("sub-") and os.path.isdir(os.path.join(bids_dir, name)))
    return description, subjects


def sessions_of(bids_dir, subject):
    folder = os.path.join(bids_dir, "sub-" + subject)
    sessions = sorted(strip_prefix(name, "ses-") for name in os.listdir(folder)
                      if name.startswith("ses-") and os.path.isdir(os.path.join(folder, name)))
    return sessions or [None]


_ENTITY = re.compile(r"^([a-zA-Z0-9]+)-([a-zA-Z0-9]+)$")


def scan_entities(file_name):
    """The entities (key -> value) and suffix of a BIDS file name."""
    stem = file_name.split(".", 1)[0]
    parts = stem.split("_")
    entities = {}
    for part in parts[:-1]:
        match = _ENTITY.match(part)
        if match:
            entities[match.group(1)] = match.group(2)
    return entities, parts[-1]


def session_key(subject, session):
    return "sub-" + subject + ("" if session is None else "_ses-" + session)


def session_folder(subject, session):
    return os.path.join("sub-" + subject, *([] if session is None else ["ses-" + session]))


class NoScan(Refusal):
    """A session without a scan of a contrast."""


def choose_scan(bids_dir, subject, session, contrast, run, acq):
    """The one scan of a contrast in a session's anat folder, or a Refusal
    naming the files that make the choice unclear."""
    anat = os.path.join(bids_dir, session_folder(subject, session), "anat")
    where = session_key(subject, session)
    names = sorted(os.listdir(anat)) if os.path.isdir(anat) else []
    candidates = []
    for name in names:
        if not (name.endswith(".nii.gz") or name.endswith(".nii")):
            continue
        entities, suffix = scan_entities(name)
        if suffix == contrast and entities.get("sub") == subject and entities.get("ses") == session:
            candidates.append((name, entities))
    if not candidates:
        raise NoScan("%s has no %s scan (%s holds no *_%s.nii.gz or .nii)" % (where, contrast, anat, contrast))
    if len(candidates) == 1:
        return os.path.join(anat, candidates[0][0])
    chosen = [(name, e) for name, e in candidates
              if (run is None or (e.get("run", "").isdigit() and int(e["run"]) == run))
              and (acq is None or e.get("acq") == acq)]
    listing = ", ".join(name for name, _ in candidates)
    if run is None and acq is None:
        raise Refusal("%s has several %s scans: %s; choose one with --run or --acq" % (where, contrast, listing))
    if len(chosen) != 1:
        asked = " and ".join(t for t in ("run %d" % run if run is not None else "",
                                          "acq %s" % acq if acq is not None else "") if t)
        raise Refusal("%s: %s of %s scans with %s: %s" % (
            where, "none" if not chosen else "several", contrast, asked,
            listing if not chosen else ", ".join(name for name, _ in chosen)))
    return os.path.join(anat, chosen[0][0])


def select_sessions(bids_dir, own):
    """[(subject, session or None, [images])] of the selection, in the
    dataset's sorted order; refuses an unknown label or an empty selection."""
    description, subjects = dataset_subjects(bids_dir)
    wanted = [strip_prefix(label, "sub-") for label in own.get("participant-label", [])]
    unknown = [label for label in wanted if label not in subjects]
    if unknown:
        raise Refusal("%s %s not in %s (its subjects: %s)" % (
            ", ".join("sub-" + label for label in unknown), "is" if len(unknown) == 1 else "are", bids_dir,
            ", ".join(subjects) if subjects else "none"))
    run = whole_number("--run", own["run"][0], 0) if "run" in own else None
    acq = own["acq"][0] if "acq" in own else None
    sessions_wanted = [strip_prefix(label, "ses-") for label in own.get("session-label", [])]
    contrasts = ["T1w"] + [CONTRASTS[key] for key in ("t2", "pd") if key in own]
    selection = []
    left_out = []
    for subject in subjects:
        if wanted and subject not in wanted:
            continue
        for session in sessions_of(bids_dir, subject):
            if sessions_wanted and session not in sessions_wanted:
                continue
            try:
                t1 = choose_scan(bids_dir, subject, session, "T1w", run, acq)
            except NoScan as missing:
                # Sessions of other kinds of scans only (functional, diffusion)
                # are left out; a subject asked for by label must have one.
                left_out.append((subject, str(missing)))
                continue
            images = [t1] + [choose_scan(bids_dir, subject, session, c, run, acq) for c in contrasts[1:]]
            selection.append((subject, session, images))
    chosen = {subject for subject, _, _ in selection}
    missing = [message for subject, message in left_out if subject in wanted and subject not in chosen]
    if missing:
        raise Refusal("; ".join(missing))
    for _, message in left_out:
        print("quenra-bids: left out: %s" % message, file=sys.stderr)
    if not selection:
        raise Refusal("Nothing to do: no %s in %s%s" % (
            "session" if sessions_wanted else "subject",
            bids_dir,
            " matches --session-label " + " ".join(sessions_wanted) if sessions_wanted else ""))
    return description, selection


# ---------------------------------------------------------------------------
# participant


def check_forwarded(params_program, forwarded, atlas, image):
    """Lets quenra-params judge the passed-through options now, before any
    job starts (on one of the selected scans)."""
    with tempfile.TemporaryDirectory(prefix="quenra-bids-") as scratch:
        command = [params_program, os.path.join(scratch, "check.xml"), "--suffix", "check", "--atlas", atlas,
                   "--output", scratch, "--image", os.path.abspath(image) + ":file"] + forwarded
        child = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = child.stderr.decode("utf-8", "replace").strip().splitlines()
    if child.returncode != 0:
        raise Refusal("quenra-params refuses the segmentation options: %s"
                      % (lines[0] if lines else "exit status %d" % child.returncode))
    # Its notes (such as what a preset could not set) hold for every session.
    for line in lines:
        if line.startswith("quenra-params: note: "):
            print("quenra-bids: note: %s" % line[len("quenra-params: note: "):], file=sys.stderr)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(partial, path)


def derivative_description(bids_dir, source, version):
    description = {
        "Name": "QUENRA tissue segmentation" + (" of " + source["Name"] if source.get("Name") else ""),
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "QUENRA", "Version": version}],
        "SourceDatasets": [{"URL": "file://" + os.path.abspath(bids_dir)}],
        "DatasetLinks": {"raw": "file://" + os.path.abspath(bids_dir)},
    }
    if source.get("DatasetDOI"):
        description["SourceDatasets"][0]["DOI"] = source["DatasetDOI"]
    return json.dumps(description, indent=2) + "\n"


def participant(bids_dir, out_dir, own, snakemake_options, forwarded, setup):
    if "atlas" not in own:
        raise Refusal("participant needs --atlas ATLAS_DIR")
    atlas = os.path.abspath(own["atlas"][0])
    tissues = bidsderiv.atlas_tissues(atlas)  # refuses an atlas without atlas.txt
    threads = whole_number("--threads", own["threads"][0], 1) if "threads" in own else 1
    mem_mb = whole_number("--mem-mb", own["mem-mb"][0], 1) if "mem-mb" in own else 4000
    runtime = whole_number("--runtime", own["runtime"][0], 1) if "runtime" in own else 60
    source, selection = select_sessions(bids_dir, own)
    if not any(a == "--atlas-orientation" or a.startswith("--atlas-orientation=") for a in forwarded):
        forwarded = forwarded + ["--atlas-orientation", "file"]
    check_forwarded(setup["quenra_params"], forwarded, atlas, selection[0][2][0])

    work = os.path.join(out_dir, ".quenra")
    os.makedirs(work, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "dataset_description.json"),
                     derivative_description(bids_dir, source, setup["version"]))
    sessions = []
    for subject, session, images in selection:
        sessions.append({
            "key": session_key(subject, session),
            "subject": subject,
            "session": session,
            "folder": session_folder(subject, session),
            "images": [os.path.abspath(image) for image in images],
            "sources": ["bids:raw:" + os.path.relpath(image, bids_dir).replace(os.sep, "/") for image in images],
        })
    config = {
        "output": os.path.abspath(out_dir),
        "atlas": atlas,
        "tissues": tissues,
        "sessions": sessions,
        "segmentation_options": forwarded,
        "threads": threads,
        "mem_mb": mem_mb,
        "runtime": runtime,
        "version": setup["version"],
        "quenra_params": setup["quenra_params"],
        "quenra_run": setup["quenra_run"],
    }
    config_file = os.path.join(work, "config.json")
    write_if_changed(config_file, json.dumps(config, indent=2) + "\n")
    options = list(snakemake_options)
    if not any(o in options for o in ("--cores", "-c", "--jobs", "-j", "--profile")):
        options += ["--cores", "all"]
    command = [setup["snakemake"], "--snakefile", setup["snakefile"], "--configfile", config_file,
               "--directory", work, "--keep-going"] + options
    print("quenra-bids: %d session%s selected: %s" % (len(sessions), "" if len(sessions) == 1 else "s",
                                                   ", ".join(s["key"] for s in sessions)), flush=True)
    status = subprocess.call(command)
    if status != 0:
        print("quenra-bids: Snakemake ended with status %d (its messages are above)" % status, file=sys.stderr)
        return 1
    failed = []
    for s in sessions:
        path = os.path.join(work, "status", s["key"] + ".tsv")
        if os.path.isfile(path):
            row = bidsderiv.read_status(path)
            if row["status"] != "ok":
                failed.append("%s (%s: %s)" % (s["key"], row["step"], row["error"]))
    if failed:
        print("quenra-bids: failed: %s; see each session's log under %s" % ("; ".join(failed), out_dir),
              file=sys.stderr)
        return 1
    return 0


# ---------------------------------------------------------------------------
# group


def group(out_dir, own):
    status_dir = os.path.join(out_dir, ".quenra", "status")
    if not os.path.isdir(status_dir):
        raise Refusal("%s holds no participant results: run the participant level first" % out_dir)
    wanted = [strip_prefix(label, "sub-") for label in own.get("participant-label", [])]
    sessions_wanted = [strip_prefix(label, "ses-") for label in own.get("session-label", [])]
    rows = []
    # status/sub-X.tsv, or status/sub-X/ses-Y.tsv for a subject with sessions
    files = [os.path.join(folder, name) for folder, _, names in os.walk(status_dir) for name in names
             if name.endswith(".tsv")]
    for path in sorted(files):
        row = bidsderiv.read_status(path)
        if wanted and row["subject"] not in wanted:
            continue
        if sessions_wanted and row["session"] not in sessions_wanted:
            continue
        rows.append(row)
    unknown = [label for label in wanted if label not in {row["subject"] for row in rows}]
    if unknown:
        raise Refusal("No participant results for %s in %s" % (", ".join("sub-" + u for u in unknown), out_dir))
    if not rows:
        raise Refusal("Nothing to gather: no participant results in %s match the selection" % out_dir)
    flagged, fine = bidsderiv.write_group(out_dir, rows)
    print("quenra-bids: %d session%s in %s and %s, %d flagged" % (
        len(rows), "" if len(rows) == 1 else "s", os.path.join(out_dir, "tissue_volumes.tsv"),
        os.path.join(out_dir, "index.html"), flagged))
    return 0


def main(argv, setup):
    try:
        parsed = parse_arguments(argv)
        if parsed is None:
            print(usage(), end="")
            return 0
        (bids_dir, out_dir, level), own, snakemake_options, forwarded = parsed
        if os.path.abspath(out_dir) == os.path.abspath(bids_dir):
            raise Refusal("OUTPUT_DIR must differ from BIDS_DIR")
        if level == "participant":
            return participant(bids_dir, out_dir, own, snakemake_options, forwarded, setup)
        if forwarded:
            raise Refusal("group takes no segmentation options (%s)" % " ".join(forwarded))
        return group(out_dir, own)
    except Refusal as refusal:
        print("quenra-bids: %s" % refusal, file=sys.stderr)
        return 2
    except OSError as error:
        print("quenra-bids: %s" % error, file=sys.stderr)
        return 1

"""The derivatives of quenra-bids: tissue names from the atlas, the session
status files, the per-session BIDS files made from a finished QUENRA run, and
the group table and index page.

Only the Python standard library is used, so the job script can import this
module wherever Snakemake runs it.
"""

import gzip
import html
import io
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

# Files are written whole and checked as the cohort workflow writes its own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cohort", "scripts"))
import cohort  # noqa: E402

STATUS_FIELDS = ["key", "subject", "session", "status", "step", "exit_status", "error", "report"]


class Refusal(Exception):
    """A reason not to start, said to the user."""


def atlas_prior_files(atlas):
    """template and 1, 2, ... of the atlas's format (.mha first, else
    .nii.gz or .nii), as quenra-run finds them."""
    ext = next((e for e in (".mha", ".nii.gz", ".nii") if os.path.isfile(os.path.join(atlas, "template" + e))),
               None)
    if ext is None:
        return []
    files = [os.path.join(atlas, "template" + ext)]
    k = 1
    while os.path.isfile(os.path.join(atlas, "%d%s" % (k, ext))):
        files.append(os.path.join(atlas, "%d%s" % (k, ext)))
        k += 1
    return files


def label_value(name):
    """A BIDS label (letters and digits) from a tissue name."""
    return re.sub(r"[^A-Za-z0-9]", "", name)


def atlas_tissues(atlas):
    """[{index, name, label}] of the atlas's tissue priors (all but the last,
    the background) named by atlas.txt."""
    files = atlas_prior_files(atlas)
    if len(files) < 3:
        raise Refusal("%s is not an atlas folder: it needs template.mha (or .nii.gz, .nii) and the priors "
                      "1, 2, ... (the last one the background)" % atlas)
    tissues = len(files) - 2
    names_file = os.path.join(atlas, "atlas.txt")
    names = {}
    try:
        with open(names_file, encoding="utf-8") as f:
            for line in f:
                fields = line.strip().split(None, 1)
                if len(fields) == 2 and not fields[0].startswith("#") and fields[0].isdigit():
                    names[int(fields[0])] = fields[1].strip()
    except OSError:
        raise Refusal("%s has no atlas.txt naming its priors (one line NUMBER NAME each, e.g. 1 WM, 2 GM, "
                      "3 CSF, 4 background, as quenra-atlas writes it); the derivatives are named after them"
                      % atlas)
    result = []
    for k in range(1, tissues + 1):
        if k not in names or not label_value(names[k]):
            raise Refusal("%s names no tissue %d (with letters or digits); it needs a line \"%d NAME\" for each of "
                          "the %d tissue priors" % (names_file, k, k, tissues))
        result.append({"index": k, "name": names[k], "label": label_value(names[k])})
    labels = [t["label"] for t in result]
    if len(set(labels)) != len(labels):
        raise Refusal("%s: the tissue names %s give the same BIDS label twice" % (
            names_file, ", ".join(t["name"] for t in result)))
    return result


# ---------------------------------------------------------------------------
# Status files


def write_status(path, values):
    """Writes a session's status file whole."""
    cohort.write_status(path, values, STATUS_FIELDS)


def read_status(path):
    try:
        return cohort.read_status(path, STATUS_FIELDS)
    except cohort.TableError as error:
        raise OSError("%s is not a status file of quenra-bids" % path) from error


# ---------------------------------------------------------------------------
# One session's derivatives


def base_name(path):
    """An image's base name as quenra-run names its outputs: the file name
    up to its first dot."""
    return os.path.basename(path).split(".", 1)[0]


def write_gzip(path, data):
    # No file name or time in the gzip header: the same image gives the same
    # bytes wherever and whenever it is written.
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=0) as out:
        out.write(data)
    cohort.write_whole(path, packed.getvalue())


def probability_copy(source, target):
    """Copies a posterior image (0..32767 for probabilities 0..1) with the
    NIfTI header's scaling set so that readers see values in [0, 1]."""
    with gzip.open(source, "rb") as f:
        data = bytearray(f.read())
    if len(data) < 352 or struct.unpack("<i", data[0:4])[0] != 348:
        raise OSError("%s is not a NIfTI-1 image" % source)
    datatype = struct.unpack("<h", data[70:72])[0]
    if datatype != 4:  # signed 16-bit
        raise OSError("%s: posterior stored as NIfTI datatype %d, expected 16-bit integers" % (source, datatype))
    data[112:120] = struct.pack("<ff", 1.0 / 32767.0, 0.0)  # scl_slope, scl_inter
    write_gzip(target, bytes(data))


def parameter_settings(xml_file):
    """The settings of a parameter copy as a JSON-ready dictionary."""
    root = ElementTree.parse(xml_file).getroot()
    settings = {}
    for element in root:
        if element.tag in ("SUFFIX", "OUTPUT-DIRECTORY"):
            continue  # the run's working names, not settings of the result
        if element.tag == "IMAGE":
            settings.setdefault("IMAGE", []).append({child.tag: (child.text or "").strip() for child in element})
        elif element.tag == "PRIOR":
            settings.setdefault("PRIOR", []).append((element.text or "").strip())
        else:
            settings[element.tag] = (element.text or "").strip()
    return settings


def copy_whole(source, target):
    """Copies a file as a whole, checked write (see cohort.write_whole)."""
    with open(source, "rb") as f:
        cohort.write_whole(target, f.read())


def write_json(path, value):
    cohort.write_whole(path, json.dumps(value, indent=2) + "\n")


def write_session(run_dir, out_dir, session, tissues, version):
    """Moves a finished run's outputs into BIDS derivatives of one session:
    sub-X[/ses-Y]/anat/ (labels, probabilities, bias-corrected T1w and
    their sidecars), sub-X[/ses-Y]/log/ (log, parameter copy, volumes) and
    the report sub-X[_ses-Y].html at the top. Returns the report's path."""
    key = session["key"]
    folder = os.path.join(out_dir, session["folder"])
    anat = os.path.join(folder, "anat")
    log = os.path.join(folder, "log")
    os.makedirs(anat, exist_ok=True)
    os.makedirs(log, exist_ok=True)
    base = base_name(session["images"][0])
    tag = "_" + key + ".nii.gz"

    def produced(name):
        path = os.path.join(run_dir, name)
        if not os.path.isfile(path):
            raise OSError("quenra-run wrote no %s" % path)
        return path

    settings = parameter_settings(produced(key + ".xml"))
    generated = {"Name": "QUENRA", "Version": version}
    t1 = session["sources"][0]
    dseg = key + "_dseg.nii.gz"

    os.replace(produced(base + "_labels" + tag), os.path.join(anat, dseg))
    cohort.write_whole(os.path.join(anat, key + "_dseg.tsv"), "index\tname\tabbreviation\n" + "".join(
        "%d\t%s\t%s\n" % (t["index"], t["name"], t["label"]) for t in tissues))
    write_json(os.path.join(anat, key + "_dseg.json"), {
        "Description": "Tissue labels of the atlas-guided EM segmentation (0: none of the tissues)",
        "Sources": list(session["sources"]),
        "GeneratedBy": generated,
        "SegmentationSettings": settings,
    })
    for t in tissues:
        name = "%s_label-%s_probseg.nii.gz" % (key, t["label"])
        probability_copy(produced("%s_posterior%d%s" % (base, t["index"] - 1, tag)), os.path.join(anat, name))
        write_json(os.path.join(anat, name[:-len(".nii.gz")] + ".json"), {
            "Description": "Posterior probability of %s" % t["name"],
            "Sources": list(session["sources"]),
            "GeneratedBy": generated,
            "SegmentationSettings": settings,
        })
    preproc = key + "_desc-preproc_T1w.nii.gz"
    os.replace(produced(base + "_corrected" + tag), os.path.join(anat, preproc))
    write_json(os.path.join(anat, key + "_desc-preproc_T1w.json"), {
        "Description": "T1w scan, edge-preserving smoothed and bias corrected",
        "SkullStripped": False,
        "Sources": [t1],
        "GeneratedBy": generated,
        "SegmentationSettings": settings,
    })
    for suffix in (".log", ".xml", "_volumes.csv"):
        copy_whole(produced(key + suffix), os.path.join(log, key + suffix))
    report = os.path.join(out_dir, key + ".html")
    copy_whole(produced(key + "_report.html"), report)
    return report


# ---------------------------------------------------------------------------
# group


def read_volumes(path):
    """{label: (name, millilitres)} of a run's volumes table."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or lines[0] != "label,name,voxels,volume_mL":
        raise OSError("%s has no volumes header" % path)
    volumes = {}
    for line in lines[1:]:
        cells = line.rsplit(",", 2)
        label, _, name = cells[0].partition(",")
        if len(cells) == 3 and label.isdigit() and label != "0":
            volumes[int(label)] = (name, cells[2])
    return volumes


def write_group(out_dir, rows):
    """tissue_volumes.tsv and index.html of the sessions' status rows;
    flagged sessions (failed, or a poor atlas registration) come first.
    Returns (flagged, others)."""
    entries = []
    names = {}
    for row in rows:
        log_dir = os.path.join(out_dir, "sub-" + row["subject"], *(["ses-" + row["session"]] if row["session"] else []),
                               "log")
        entry = {"row": row, "volumes": {}, "verdict": "", "problem": ""}
        if row["status"] == "ok":
            try:
                entry["volumes"] = read_volumes(os.path.join(log_dir, row["key"] + "_volumes.csv"))
            except OSError as error:
                entry["problem"] = str(error)
            entry["verdict"] = cohort.read_registration_verdict(os.path.join(log_dir, row["key"] + ".log"))
            if entry["verdict"] == "poor":
                entry["problem"] = "poor atlas registration: look at the report before using the volumes"
        else:
            entry["verdict"] = "failed"
            entry["problem"] = "%s failed: %s" % (row["step"], row["error"])
        for label, (name, _) in entry["volumes"].items():
            names.setdefault(label, name)
        entries.append(entry)
    labels = sorted(names)
    entries.sort(key=lambda e: (not e["problem"], e["row"]["key"]))

    table = ["\t".join(["participant_id", "session_id"] + [label_value(names[k]) + "_mL" for k in labels]
                       + ["registration"]) + "\n"]
    for e in entries:
        row = e["row"]
        table.append("\t".join(["sub-" + row["subject"], "ses-" + row["session"] if row["session"] else "n/a"]
                               + [e["volumes"][k][1] if k in e["volumes"] else "n/a" for k in labels]
                               + [e["verdict"] or "n/a"]) + "\n")
    cohort.write_whole(os.path.join(out_dir, "tissue_volumes.tsv"), "".join(table))

    cells = []
    for e in entries:
        row = e["row"]
        key = row["key"]
        report = key + ".html"
        link = ('<a href="%s">%s</a>' % (html.escape(report), html.escape(key))
                if os.path.isfile(os.path.join(out_dir, report)) else html.escape(key))
        cells.append("<tr%s><td>%s</td>%s<td>%s</td><td>%s</td></tr>" % (
            ' class="flag"' if e["problem"] else "", link,
            "".join('<td class="n">%s</td>' % html.escape(e["volumes"][k][1] if k in e["volumes"] else "n/a")
                    for k in labels),
            html.escape(e["verdict"] or "n/a"), html.escape(e["problem"])))
    page = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>QUENRA: tissue volumes</title>\n<style>\n"
            "body{font-family:sans-serif;margin:2em;color:#222}\n"
            "table{border-collapse:collapse}th,td{border:1px solid #bbb;padding:3px 8px;text-align:left}\n"
            "td.n{text-align:right}tr.flag td{background:#fbeaea}\n</style>\n</head>\n<body>\n"
            "<h1>Tissue volumes</h1>\n<p>%d session%s; %d flagged (listed first). Every session links to "
            "its report.</p>\n<table>\n<tr><th>Session</th>%s<th>Registration</th><th>Note</th></tr>\n%s\n"
            "</table>\n</body>\n</html>\n") % (
        len(entries), "" if len(entries) == 1 else "s", sum(1 for e in entries if e["problem"]),
        "".join("<th>%s (mL)</th>" % html.escape(names[k]) for k in labels), "\n".join(cells))
    cohort.write_whole(os.path.join(out_dir, "index.html"), page)
    flagged = sum(1 for e in entries if e["problem"])
    return flagged, len(entries) - flagged

"""Segments one session of a BIDS dataset: writes its parameter file with
quenra-params, runs quenra-run --report, moves the results into the
session's BIDS derivatives and records the outcome in its status file.

Run by Snakemake's script directive. A failing step does not fail the job:
the status file says "failed" with the step, the exit status and the first
error line, so the other sessions go on.
"""

import os
import shutil
import sys

# Our modules are imported without writing their bytecode next to them:
# a .pyc cut short there (a process under a file size limit, or jobs that
# start at once on a shared file system and compile them together) makes
# every later import fail ("marshal data too short").
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(snakemake.scriptdir))  # noqa: F821 (set by Snakemake)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(snakemake.scriptdir)), "cohort", "scripts"))  # noqa: F821
import bidsderiv  # noqa: E402
import cohort  # noqa: E402


def main(sm):
    session = sm.params.session
    key = session["key"]
    out_dir = os.path.abspath(os.path.join(sm.output.folder, *[".."] * len(session["folder"].split("/"))))
    run_dir = os.path.abspath(os.path.join("runs", key))
    report = os.path.join(out_dir, key + ".html")
    # A rerun starts from nothing: no transform or report of an earlier run
    # with other settings is reused.
    shutil.rmtree(run_dir, ignore_errors=True)
    if os.path.isfile(report):
        os.remove(report)
    os.makedirs(run_dir)
    params_file = os.path.join(run_dir, key + "_params.xml")
    # ITK's worker threads of every step are held to the job's threads.
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(sm.threads))

    status = {"key": key, "subject": session["subject"], "session": session["session"] or ""}
    images = [image + ":file" for image in session["images"]]
    params_arguments = [params_file, "--suffix", key, "--atlas", sm.params.atlas,
                        "--output", run_dir, "--format", "NIfTI"]
    for image in images:
        params_arguments += ["--image", image]
    with open(sm.log[0], "w") as log:
        steps = [
            (sm.params.quenra_params, params_arguments + list(sm.params.options)),
            (sm.params.quenra_run, [params_file, "--report", "--threads", str(sm.threads)]),
        ]
        if cohort.run_steps(steps, log, env, status):
            try:
                status.update(status="ok", exit_status=0, report=bidsderiv.write_session(
                    run_dir, out_dir, session, sm.params.tissues, sm.params.version))
            except OSError as error:
                status.update(status="failed", step="derivatives", exit_status=0, error=str(error))
        log.write("status: %s%s\n" % (status["status"],
                                      ": " + status["error"] if status["status"] != "ok" else ""))
    # The console output of both steps goes with the session's derivatives.
    logs = os.path.join(sm.output.folder, "log")
    os.makedirs(logs, exist_ok=True)
    shutil.copyfile(sm.log[0], os.path.join(logs, key + "_console.log"))
    bidsderiv.write_status(sm.output.status, status)


main(snakemake)  # noqa: F821

"""Segments one subject: writes its parameter file with quenra-params, runs
quenra-run --report and records the outcome in the subject's status file.

Run by Snakemake's script directive. A failing program does not fail the job:
the status file says "failed" with the step, the exit status and the first
error line, so the other subjects and the gather step go on.
"""

import os
import sys

# Our modules are imported without writing their bytecode next to them:
# a .pyc cut short there (a process under a file size limit, or jobs that
# start at once on a shared file system and compile them together) makes
# every later import fail ("marshal data too short").
sys.dont_write_bytecode = True
sys.path.insert(0, snakemake.scriptdir)  # noqa: F821 (set by Snakemake)
import cohort  # noqa: E402


def main(sm):
    subject = sm.wildcards.subject
    run_dir = os.path.abspath(sm.output.run_dir)
    status_file = sm.output.status
    log_file = sm.log[0]
    params_file = os.path.join(run_dir, subject + "_params.xml")
    os.makedirs(run_dir, exist_ok=True)

    # quenra-run gets the job's thread count as --threads; the environment
    # holds ITK's worker threads of the other steps to it as well (they would
    # otherwise start one thread per core of the node).
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(sm.threads))

    status = {"subject": subject, "log": log_file}
    with open(log_file, "w") as log:
        steps = [
            (sm.params.quenra_params, [params_file] + list(sm.params.params_arguments)),
            (sm.params.quenra_run,
             [params_file] + list(sm.params.run_arguments) + ["--threads", str(sm.threads)]),
        ]
        if cohort.run_steps(steps, log, env, status):
            volumes = os.path.join(run_dir, subject + "_volumes.csv")
            if os.path.isfile(volumes):
                status.update(status="ok", exit_status=0, volumes=volumes)
            else:
                status.update(status="failed", step="quenra-run", exit_status=0,
                              error="quenra-run succeeded but wrote no volumes table " + volumes)
        log.write("status: %s%s\n" % (status["status"],
                                      ": " + status["error"] if status["status"] != "ok" else ""))
    cohort.write_status(status_file, status)


main(snakemake)  # noqa: F821

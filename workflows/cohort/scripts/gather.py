"""Gathers the subjects' status files and volumes tables into the cohort's
volumes table and failure list. Run by Snakemake's script directive."""

import sys

# Our modules are imported without writing their bytecode next to them:
# a .pyc cut short there (a process under a file size limit, or jobs that
# start at once on a shared file system and compile them together) makes
# every later import fail ("marshal data too short").
sys.dont_write_bytecode = True
sys.path.insert(0, snakemake.scriptdir)  # noqa: F821 (set by Snakemake)
import cohort  # noqa: E402


def main(sm):
    statuses = [(subject, cohort.read_status(path)) for subject, path in zip(sm.params.subjects, sm.input.status)]
    segmented, failed = cohort.gather(statuses, sm.output.volumes, sm.output.failures)
    print("cohort: %d subjects, %d segmented, %d failed (%s)" % (len(statuses), segmented, failed,
                                                                 sm.output.failures))


main(snakemake)  # noqa: F821

"""The ``kova-edf`` command (also ``python -m kova_edf``).

    kova-edf seal INPUT... --out DIR --window SECONDS --hop SECONDS [options]
    kova-edf inspect FILE [--sha256 HEX] [--rows N] [--json]

Exit status: 0 done, 1 failure (a message on standard error), 2 usage.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import logging
import multiprocessing
import os
import sys
from typing import Callable

from . import inspect as inspector
from ._errors import KovaEdfError, SealingError
from .corpus_seal import LABEL_RULES, CorpusInputError, SealProgress, logger_progress, seal_corpus
from .seal import PROFILES, SAMPLERS
from .windows import exact_seconds

PROG = "kova-edf"


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("kova")
    except Exception:
        return "unknown"


def _weights(text: str) -> dict:
    weights = {}
    for item in text.split(","):
        split, sep, weight = item.partition("=")
        if not sep or not split or not weight.isdigit() or int(weight) <= 0 or split in weights:
            raise argparse.ArgumentTypeError(f"{text!r} is not NAME=WEIGHT,... with positive integer weights, "
                                             f"each split once")
        weights[split] = int(weight)
    return weights


def _decimal(text: str) -> str:
    try:
        if exact_seconds(text, "a duration") <= 0:
            raise SealingError("not positive")
    except KovaEdfError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive decimal number of seconds") from None
    return text


def _positive(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive integer")
    return int(text)


def _seed(text: str) -> int:
    if not text.isdigit() or int(text) >= 1 << 64:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer from 0 to 2^64 - 1")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Seal EDF/BDF recordings into verified kova training "
                                                            "corpora, and inspect what was sealed.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    seal = commands.add_parser(
        "seal", help="seal EDF/BDF files into a corpus (shards and manifest)",
        description="Seal EDF/BDF files into the corpus NAME of DIR: its shards NAME-SPLIT-K.bcs2 and its manifest "
                    "NAME.manifest.json. A run stopped at any point and started again reuses every shard it "
                    "finished.")
    seal.add_argument("inputs", nargs="+", metavar="INPUT",
                      help=".edf/.bdf files, directories (searched recursively) or glob patterns")
    seal.add_argument("--out", required=True, metavar="DIR", help="the output directory")
    seal.add_argument("--window", required=True, type=_decimal, metavar="SECONDS",
                      help="window length, an exact decimal (e.g. 30 or 2.5)")
    seal.add_argument("--hop", required=True, type=_decimal, metavar="SECONDS", help="hop between window starts")
    chosen = seal.add_mutually_exclusive_group()
    chosen.add_argument("--signals", metavar="LABEL,...", help="the signals to take, by label, in row order "
                                                               "(default: all)")
    chosen.add_argument("--signal-pattern", metavar="REGEX",
                        help="take the signals whose label this regular expression matches (searched), in file order")
    seal.add_argument("--missing-signal", choices=("error", "skip"), default="error",
                      help="a recording without a selected signal stops the run (error, the default) or is left "
                           "out and recorded in the manifest (skip)")
    seal.add_argument("--label-rule", choices=tuple(LABEL_RULES), default=next(iter(LABEL_RULES)),
                      help="how a window is labelled from the annotations (default %(default)s)")
    splits = seal.add_mutually_exclusive_group()
    splits.add_argument("--split", default="train", metavar="NAME", help="the split of every recording "
                                                                         "(default train)")
    splits.add_argument("--split-weights", type=_weights, metavar="NAME=W,...",
                        help="draw each recording's split with these weights, e.g. train=8,validation=1,test=1")
    seal.add_argument("--split-key", nargs="+", metavar="KIND", default=["recording"],
                      help="what a split is drawn from: 'recording' (its content identity, the default) or "
                           "'subject-from-name REGEX' (the subject the pattern finds in the file name: group 1, "
                           "else the whole match)")
    seal.add_argument("--sampler", choices=SAMPLERS, default="stratified", help="default %(default)s")
    seal.add_argument("--profile", choices=PROFILES, default="balanced", help="default %(default)s")
    seal.add_argument("--epoch-multiple", type=_positive, default=1, metavar="M",
                      help="pad every epoch to a multiple of M (default 1)")
    seal.add_argument("--seed", type=_seed, default=0, help="the training seed (default 0)")
    seal.add_argument("--name", default="windows", help="the corpus name (default windows)")
    seal.add_argument("--jobs", type=_positive, default=None, metavar="N",
                      help="worker processes on this machine (default: the number of processors)")
    seal.add_argument("--dask-scheduler", metavar="ADDRESS",
                      help="run the work on this Dask distributed scheduler instead (the output directory must be "
                           "shared with its workers)")
    seal.add_argument("--skip-bad", action="store_true",
                      help="leave out files that cannot be sealed, recording them in the manifest, instead of "
                           "stopping")
    seal.add_argument("--quiet", action="store_true", help="print nothing but errors")
    seal.add_argument("--catalog-bytes", type=_positive, default=None, help=argparse.SUPPRESS)
    seal.add_argument("--reserve-bytes", type=int, default=None, help=argparse.SUPPRESS)
    inspect = commands.add_parser("inspect", help="verify an artifact or a corpus and print what it holds")
    inspector.add_arguments(inspect)
    return parser


def _split_key(parser, values: list) -> tuple:
    if values == ["recording"]:
        return "recording", None
    if len(values) == 2 and values[0] == "subject-from-name":
        return "subject-from-name", values[1]
    parser.error("--split-key must be 'recording' or 'subject-from-name REGEX'")
    raise AssertionError("unreachable")  # parser.error exits


class _TqdmProgress:
    """Two bars on a terminal: recordings read (with windows cut), then payload
    bytes sealed (with rate and time left)."""

    def __init__(self):
        from tqdm import tqdm  # type: ignore[import-untyped]

        self.tqdm = tqdm
        self.survey = self.seal = None

    def __call__(self, event: SealProgress) -> None:
        if event.phase == "notice":
            self.tqdm.write(f"{PROG} seal: {event.message}", file=sys.stderr)
        elif event.phase == "survey":
            if self.survey is None:
                self.survey = self.tqdm(total=event.total, desc="read", unit="rec", file=sys.stderr)
            self.survey.update(event.done - self.survey.n)
            self.survey.set_postfix_str(f"{event.windows} windows", refresh=False)
        elif event.phase == "seal":
            if self.seal is None:
                self.survey and self.survey.close()
                self.seal = self.tqdm(total=event.bytes_total, desc=f"seal {event.total} shards", unit="B",
                                      unit_scale=True, file=sys.stderr)
            self.seal.update(event.bytes_done - self.seal.n)
            self.seal.set_postfix_str(f"{event.done}/{event.total} shards", refresh=False)

    def close(self) -> None:
        for bar in (self.survey, self.seal):
            if bar is not None:
                bar.close()


def _executor(args):
    if args.dask_scheduler:
        from dask.distributed import Client

        client = Client(args.dask_scheduler)
        return client.get_executor(pure=False), client
    jobs = args.jobs or os.cpu_count() or 1
    # forkserver: workers do not inherit this process's threads (the progress bar's).
    return concurrent.futures.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("forkserver")), None


def _seal(parser, args) -> int:
    split_key, subject = _split_key(parser, args.split_key)
    signals = None if args.signals is None else [s for s in args.signals.split(",")]
    if args.reserve_bytes is not None and args.reserve_bytes < 0:
        parser.error("--reserve-bytes must not be negative")
    sizes = {k: v for k, v in (("catalog_bytes", args.catalog_bytes), ("reserve_bytes", args.reserve_bytes))
             if v is not None}
    logger = logging.getLogger("kova_edf.seal")
    progress: Callable[[SealProgress], None] | None = None
    if not args.quiet:
        if sys.stderr.isatty():
            progress = _TqdmProgress()
        else:
            logging.basicConfig(format=f"{PROG} seal: %(message)s", level=logging.INFO, stream=sys.stderr)
            progress = logger_progress(logger)
    executor, client = None, None
    try:
        executor, client = _executor(args)
        sealed = seal_corpus(
            args.inputs, args.out, window=args.window, hop=args.hop, signals=signals,
            signal_pattern=args.signal_pattern, missing_signal=args.missing_signal, label_rule=args.label_rule,
            split=args.split, split_weights=args.split_weights, split_key=split_key, subject_pattern=subject,
            name=args.name, profile=args.profile, sampler=args.sampler, epoch_multiple=args.epoch_multiple,
            seed=args.seed, skip_bad=args.skip_bad, executor=executor, progress=progress, **sizes)
    except CorpusInputError as error:
        _close(progress)
        for line in error.lines:
            inspector._print_error(f"{PROG} seal: {line}")
        inspector._print_error(f"{PROG} seal: nothing written; fix or remove {'it' if len(error.lines) == 1 else 'them'}, "
                               f"or give --skip-bad to seal the rest")
        return 1
    except (ValueError, OSError) as error:  # KovaEdfError is a ValueError
        _close(progress)
        inspector._print_error(f"{PROG} seal: {inspector._one_line(error)}")
        return 1
    finally:
        if executor is not None:
            executor.shutdown(wait=True)
        if client is not None:
            client.close()
    _close(progress)
    if not args.quiet:
        size = sum(s.artifact_bytes for s in sealed.snapshots)
        splits = ", ".join(f"{split} {len(sealed.snapshots_of(split))}" for split in sealed.splits)
        print(f"corpus {sealed.corpus_id}")
        print(f"manifest {sealed.manifest_path}")
        print(f"{sealed.window_count} windows in {len(sealed.snapshots)} shards ({splits}), "
              f"{size} bytes ({size / 1e6:.1f} MB), {len(sealed.classes)} classes")
        print(f"{len(sealed.snapshots) - sealed.reused} shards sealed, {sealed.reused} reused from an earlier run, "
              f"{len(sealed.skipped)} files skipped, {sealed.seconds:.1f} s")
    return 0


def _close(progress) -> None:
    if isinstance(progress, _TqdmProgress):
        progress.close()


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "inspect":
        return inspector.run(args)
    return _seal(parser, args)

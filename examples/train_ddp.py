"""Distributed training on verified EDF windows with PyTorch (gloo, CPU).

    python -m torch.distributed.run --standalone --nproc_per_node=2 examples/train_ddp.py ARTIFACT
    python -m torch.distributed.run --standalone --nproc_per_node=2 examples/train_ddp.py MANIFEST --split train

Given a corpus manifest and ``--split``, every rank reads its rows of the
split's corpus epoch from the shards it needs (each opened verified against
the manifest's SHA-256); everything below holds alike, with the checkpoint
bound to the corpus identity and split, each rank's receipt the corpus
receipt of its rows (per shard, checked with ``check_corpus_receipt``), and
the union checked against ``corpus_epoch``. Given an artifact, every rank opens the artifact with ``open_verified_path`` (against the digest
in ``ARTIFACT.sha256`` unless ``--sha256`` is given), compiles its share of the
epoch and trains a tiny convolutional model under DistributedDataParallel. The
task is self-supervised: each window is augmented with a gain drawn from its
own stochastic seed, and the model learns to tell the gain, so the seeds the
artifact compiled are the ones the training uses. Rows arrive as their stored
digital samples (int16 for EDF, int32 for BDF) and are scaled by their element's
full scale; an artifact whose recordings differ in scaling is refused by the
dataset (``units="digital"``) with the recordings named.

At the end of a full epoch every rank asks the store for its observed receipt
(every row re-verified) and checks that the receipt's row-id digest is that of
the rows it trained on; rank 0 gathers every rank's rows and receipt and checks
that their union is exactly the world-size-1 epoch.

``--stop-after K`` stops every rank after K training steps (K >= 1; a run whose
epochs take fewer steps trains them whole, with their receipts). Rank 0 then
writes a checkpoint: the model's tensors and plain values only, bound to the
artifact's snapshot identity and SHA-256, with the epoch and the global
positions every rank delivered (the merge of each rank's delivery state).
``--resume CHECKPOINT`` refuses a checkpoint of another artifact before any
step, continues the interrupted epoch with any world size, delivers exactly the
positions not yet delivered and checks both runs together against the epoch.
Checkpoints are loaded with ``torch.load(..., weights_only=True)``: a file that
holds anything but tensors and plain values is refused, not run.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from typing import Any

import numpy as np
import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import kova  # noqa: E402
from kova_edf import EpochRows, check_union, read_sha256_file, row_ids_sha256  # noqa: E402
from kova_edf.corpus import check_corpus_receipt, corpus_epoch  # noqa: E402
from kova_edf.delivery import StateBinding  # noqa: E402
from kova_edf.torch_data import WindowIterableDataset, seed_value  # noqa: E402

CHECKPOINT_FORMAT = "kova-train-ddp-checkpoint-v1"


class TinyNet(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.conv = nn.Conv1d(channels, 8, kernel_size=9, stride=4)
        self.head = nn.Linear(8, 1)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean(dim=2)).squeeze(1)


# The full scale of the stored digital samples by element: EDF's 16-bit and BDF's 24-bit
# samples (delivered as int32) divided by it lie in [-1, 1), so one model input scale fits both.
FULL_SCALE = {"i16": float(1 << 15), "i24": float(1 << 23)}


def augment(x: torch.Tensor, seeds: torch.Tensor, full_scale: float) -> tuple:
    """A gain in [0.9, 1.1) per row from the row's stochastic seed, applied to the rows scaled
    to [-1, 1) by their element's full scale; a new tensor (float32 holds every 24-bit sample
    exactly)."""
    gains = torch.tensor([np.random.default_rng(seed_value(s)).uniform(0.9, 1.1) for s in seeds.tolist()],
                         dtype=torch.float32)
    scaled = x.float() / full_scale * gains[:, None, None]  # out of place: the sealed rows stay untouched
    return scaled, gains


def positive_steps(text: str) -> int:
    steps = int(text)
    if steps < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of steps")
    return steps


def save_checkpoint(path: str, binding: StateBinding, epoch: int, delivery: dict[str, Any],
                    model: dict[str, torch.Tensor]) -> None:
    """Tensors and plain values only, written whole or not at all; bound to the artifact
    (snapshot identity and SHA-256) or the corpus split (corpus identity and split)."""
    checkpoint = {"format": CHECKPOINT_FORMAT, **binding.fields(), "epoch": epoch, "delivery": delivery,
                  "model": model}
    folder = os.path.dirname(os.path.abspath(path))
    fd, partial = tempfile.mkstemp(prefix=".checkpoint-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            torch.save(checkpoint, out)
        os.replace(partial, path)
    except BaseException:
        os.unlink(partial)
        raise


def load_checkpoint(path: str, source: str, binding: StateBinding) -> dict[str, Any]:
    """The checkpoint at ``path`` if it is one of this example's, made on these rows."""
    try:
        checkpoint = torch.load(path, weights_only=True)
    except Exception as error:  # weights_only refuses anything but tensors and plain values
        raise SystemExit(f"{path}: not a checkpoint of this example: {str(error).splitlines()[0]}")
    if (not isinstance(checkpoint, dict) or checkpoint.get("format") != CHECKPOINT_FORMAT
            or not isinstance(checkpoint.get("epoch"), int) or not isinstance(checkpoint.get("delivery"), dict)
            or not isinstance(checkpoint.get("model"), dict)):
        raise SystemExit(f"{path}: not a checkpoint of this example")
    mine = binding.fields()
    made_on = [checkpoint.get(key) for key in mine]
    if made_on != list(mine.values()):
        if binding.kind == "artifact":
            raise SystemExit(f"{path} was made on another artifact (snapshot {str(made_on[0])[:16]}, SHA-256 "
                             f"{str(made_on[1])[:16]}), not on {source} (snapshot {binding.identity[:16]}, SHA-256 "
                             f"{binding.detail[:16]}): resume it with the artifact it was made on")
        raise SystemExit(f"{path} was not made on corpus {binding.identity[:16]} (split {binding.detail!r}) of "
                         f"{source}: it names corpus {str(made_on[0])[:16]} (split {made_on[1]!r}); resume it with "
                         f"the corpus split it was made on")
    return checkpoint


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("artifact", help="an artifact, or a corpus manifest with --split")
    parser.add_argument("--sha256")
    parser.add_argument("--split", help="the corpus split to train on (the path is then a corpus manifest)")
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--stop-after", type=positive_steps, metavar="STEPS",
                        help="stop every rank after this many training steps (at least 1)")
    parser.add_argument("--checkpoint", default="ddp-checkpoint.pt")
    parser.add_argument("--resume", help="continue the interrupted epoch of this checkpoint")
    parser.add_argument("--report", help="rank 0 writes a JSON summary here")
    args = parser.parse_args()

    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    if args.split is not None:
        dataset = WindowIterableDataset(args.artifact, split=args.split, batch_size=args.batch_size)
        rows = dataset.rows
        store = rows.store_for(rows.parts[0].file)  # type: ignore[attr-defined]
    else:
        sha256 = args.sha256 or read_sha256_file(args.artifact + ".sha256")
        dataset = WindowIterableDataset(args.artifact, sha256, batch_size=args.batch_size)
        store = dataset.rows.store  # type: ignore[attr-defined]
    binding = dataset.rows.binding()
    first_epoch, state, resumed_from = 0, None, None
    if args.resume:
        # Every rank checks the checkpoint against its artifact or corpus before any step.
        checkpoint = load_checkpoint(args.resume, args.artifact, binding)
        first_epoch, state, resumed_from = checkpoint["epoch"], checkpoint["model"], checkpoint["delivery"]
        dataset.set_epoch(first_epoch)
        dataset.load_state_dict(resumed_from)  # refuses a state of another artifact or epoch

    first_row = store.row_info(store.row_ids[0])
    channels = first_row["shape"][0]
    if first_row["element"] not in FULL_SCALE:
        raise SystemExit(f"{args.artifact}: rows of element {first_row['element']!r} are not EDF or BDF samples")
    full_scale = FULL_SCALE[first_row["element"]]
    torch.manual_seed(0)
    net = TinyNet(channels)
    if state is not None:
        net.load_state_dict(state)
    model = DistributedDataParallel(net)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
    loader = torch.utils.data.DataLoader(dataset, batch_size=None)
    report: dict[str, Any] = {"world_size": world, "epochs": []}
    total_steps = 0

    for epoch in range(first_epoch, first_epoch + args.epochs):
        if epoch != first_epoch or resumed_from is None:
            dataset.set_epoch(epoch)
        segment = dataset.rows.entries()  # this rank's rows still to deliver in this epoch
        whole_epoch = len(dataset.rows.delivered) == 0
        if args.stop_after is not None and total_steps == args.stop_after:
            # The steps ran out exactly at the end of the previous epoch.
            stop_here(args, rank, world, binding, dataset, net, epoch, total_steps, report)
            break
        delivered, steps, loss_sum, started = [], 0, 0.0, time.perf_counter()
        # Ranks may hold one row more than others, and so one batch more: join()
        # lets a rank that runs out first shadow the others' gradient all-reduces
        # instead of leaving them waiting on a collective it never joins.
        with model.join():
            for batch in loader:
                x, target = augment(batch["x"], batch["seed"], full_scale)
                loss = nn.functional.mse_loss(model(x), target)
                optimizer.zero_grad()
                loss.backward()
                optimizer.step()
                delivered += batch["global_index"].tolist()
                steps, loss_sum = steps + 1, loss_sum + loss.item()
                if args.stop_after is not None and total_steps + steps == args.stop_after:
                    break
        total_steps += steps
        seconds = time.perf_counter() - started
        by_position = {e["global_index"]: e for e in segment}
        entries = [by_position[g] for g in delivered]
        complete = len(entries) == len(segment)
        receipt = None
        if complete and whole_epoch:
            receipt = dataset.rows.receipt()
            if receipt["row_ids_sha256"] != row_ids_sha256(e["logical_id"] for e in entries):
                raise SystemExit(f"rank {rank}: the receipt does not describe the rows trained on")
            if args.split is not None:
                check_corpus_receipt(receipt, args.artifact)  # recomputed from the manifest and shards
        mine = {"rank": rank, "entries": entries, "receipt": receipt, "steps": steps, "complete": complete,
                "state": dataset.state_dict(),
                "loss": loss_sum / max(steps, 1), "rows_per_second": len(entries) / seconds if seconds else 0.0}
        gathered: list[Any] = [None] * world
        dist.all_gather_object(gathered, mine)
        stopped = not all(part["complete"] for part in gathered)
        if rank == 0:
            report["epochs"].append(summarize(args, world, dataset, epoch, gathered, stopped, resumed_from))
            if stopped:
                merged = dataset.merge_states([part["state"] for part in gathered])
                save_checkpoint(args.checkpoint, binding, epoch, merged, net.state_dict())
                print_stop(args, world, epoch, total_steps, merged)
        if stopped:
            break
        resumed_from = None
    if rank == 0 and args.report:
        with open(args.report, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=1)
    dist.barrier()  # no rank leaves while rank 0 still checks
    dist.destroy_process_group()


def stop_here(args: argparse.Namespace, rank: int, world: int, binding: StateBinding,
              dataset: WindowIterableDataset, net: nn.Module, epoch: int, total_steps: int,
              report: dict[str, Any]) -> None:
    """Checkpoint an epoch none of whose rows were delivered yet."""
    gathered: list[Any] = [None] * world
    dist.all_gather_object(gathered, dataset.state_dict())
    if rank == 0:
        merged = dataset.merge_states(gathered)
        save_checkpoint(args.checkpoint, binding, epoch, merged, net.state_dict())
        print_stop(args, world, epoch, total_steps, merged)
        report["epochs"].append({"epoch": epoch, "stopped_at": merged["delivered_below"]})


def print_stop(args: argparse.Namespace, world: int, epoch: int, total_steps: int, merged: dict[str, Any]) -> None:
    below, above = merged["delivered_below"], merged["delivered_above"]
    beyond = f" and {len(above)} beyond it" if above else ""
    print(f"[epoch {epoch}] stopped after {total_steps} steps on {world} ranks: {below + len(above)} positions "
          f"delivered (all below {below}{beyond}), checkpoint {args.checkpoint} resumes at {below}")


def summarize(args: argparse.Namespace, world: int, dataset: WindowIterableDataset, epoch: int,
              gathered: list[Any], stopped: bool, resumed_from: dict[str, Any] | None) -> dict[str, Any]:
    """Rank 0 prints each rank's part and checks the ranks' rows against the epoch."""
    if args.split is not None:
        whole: Any = corpus_epoch(args.artifact, split=args.split, epoch=epoch)
        named = f"corpus {whole['corpus_id'][:16]}, split {args.split!r}"
    else:
        assert dataset.sha256 is not None  # an artifact, not a corpus
        whole = EpochRows(args.artifact, dataset.sha256, epoch=epoch).schedule()
        named = f"schedule {whole['global_schedule_id'][:16]}"
    summary: dict[str, Any] = {"epoch": epoch, "global_rows": whole["global_rows"], "ranks": []}
    for part in gathered:
        r = part["receipt"]
        summary["ranks"].append({
            "rank": part["rank"], "rows": len(part["entries"]), "steps": part["steps"],
            "loss": round(part["loss"], 5), "rows_per_second": round(part["rows_per_second"]),
            "observed_trace_id": r and r.get("observed_trace_id"), "row_ids_sha256": r and r["row_ids_sha256"],
            "epoch_id": r and r.get("epoch_id"), "shards": r and r.get("shards") and len(r["shards"]),
        })
        if r and "shards" in r:  # a corpus receipt: the rows of each shard the rank read
            told = f", receipt over {len(r['shards'])} shards (rows {r['row_ids_sha256'][:16]}): OK"
        elif r:
            told = f", receipt {r['observed_trace_id'][:16]} (rows {r['row_ids_sha256'][:16]})"
        else:
            told = ""
        print(f"[epoch {epoch}] rank {part['rank']}: {len(part['entries'])} rows in {part['steps']} steps, "
              f"mean loss {part['loss']:.5f}, {part['rows_per_second']:.0f} rows/s" + told)
    if stopped:
        summary["stopped"] = True
        return summary
    ranks = [p["entries"] for p in gathered]
    if resumed_from is None:
        check_union(ranks, whole)
        print(f"[epoch {epoch}] union of {world} ranks = the world-size-1 epoch "
              f"({whole['global_rows']} rows, {named}): OK")
    else:
        before = set(range(resumed_from["delivered_below"])) | set(resumed_from["delivered_above"])
        prior = [e for e in whole["rows"] if e["global_index"] in before]
        check_union([prior] + ranks, whole)
        resumed = sum(map(len, ranks))
        print(f"[epoch {epoch}] resumed at {resumed_from['delivered_below']} on {world} rank(s): {resumed} remaining "
              f"rows delivered; with the {len(prior)} delivered before, exactly the epoch's {whole['global_rows']} "
              f"rows: OK")
        summary["resumed_rows"] = resumed
    summary["union_equals_epoch"] = True
    return summary


if __name__ == "__main__":
    main()

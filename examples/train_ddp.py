"""Distributed training on verified EDF windows with PyTorch (gloo, CPU).

    python -m torch.distributed.run --standalone --nproc_per_node=2 examples/train_ddp.py ARTIFACT

Every rank opens the artifact with ``open_verified_path`` (against the digest
in ``ARTIFACT.sha256`` unless ``--sha256`` is given), compiles its share of the
epoch and trains a tiny convolutional model under DistributedDataParallel. The
task is self-supervised: each window is augmented with a gain drawn from its
own stochastic seed, and the model learns to tell the gain, so the seeds the
artifact compiled are the ones the training uses.

At the end of a full epoch every rank asks the store for its observed receipt
(every row re-verified) and checks that the receipt's row-id digest is that of
the rows it trained on; rank 0 gathers every rank's rows and receipt and checks
that their union is exactly the world-size-1 epoch.

``--stop-after K`` stops every rank after K steps and rank 0 writes a
checkpoint (the model and the first global position not yet delivered);
``--resume CHECKPOINT`` continues from it with any world size, delivers exactly
the remaining examples and checks the union of both runs against the epoch.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Any

import numpy as np
import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kova_edf import EpochRows, check_union, read_sha256_file, row_ids_sha256  # noqa: E402
from kova_edf.torch_data import WindowIterableDataset, seed_value  # noqa: E402


class TinyNet(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.conv = nn.Conv1d(channels, 8, kernel_size=9, stride=4)
        self.head = nn.Linear(8, 1)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean(dim=2)).squeeze(1)


def augment(x: torch.Tensor, seeds: torch.Tensor) -> tuple:
    """A gain in [0.9, 1.1) per row from the row's stochastic seed; a new tensor."""
    gains = torch.tensor([np.random.default_rng(seed_value(s)).uniform(0.9, 1.1) for s in seeds.tolist()],
                         dtype=torch.float32)
    scaled = x.float() / 2048.0 * gains[:, None, None]  # out of place: the sealed rows stay untouched
    return scaled, gains


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("artifact")
    parser.add_argument("--sha256")
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--stop-after", type=int, help="stop every rank after this many steps")
    parser.add_argument("--checkpoint", default="ddp-checkpoint.pt")
    parser.add_argument("--resume", help="continue the interrupted epoch of this checkpoint")
    parser.add_argument("--report", help="rank 0 writes a JSON summary here")
    args = parser.parse_args()

    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    sha256 = args.sha256 or read_sha256_file(args.artifact + ".sha256")
    prior, start, first_epoch, state = [], 0, 0, None
    if args.resume:
        checkpoint = torch.load(args.resume, weights_only=False)
        prior, start, first_epoch, state = (checkpoint["delivered"], checkpoint["start"],
                                            checkpoint["epoch"], checkpoint["model"])

    dataset = WindowIterableDataset(args.artifact, sha256, batch_size=args.batch_size, start=start,
                                    epoch=first_epoch)
    store = dataset.rows.store
    channels = store.row_info(store.row_ids[0])["shape"][0]
    torch.manual_seed(0)
    net = TinyNet(channels)
    if state is not None:
        net.load_state_dict(state)
    model = DistributedDataParallel(net)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
    loader = torch.utils.data.DataLoader(dataset, batch_size=None)
    report: dict[str, Any] = {"world_size": world, "epochs": []}

    for epoch in range(first_epoch, first_epoch + args.epochs):
        dataset.set_epoch(epoch, start if epoch == first_epoch else 0)
        delivered, steps, loss_sum, started = [], 0, 0.0, time.perf_counter()
        # Ranks may hold one row more than others, and so one batch more: join()
        # lets a rank that runs out first shadow the others' gradient all-reduces
        # instead of leaving them waiting on a collective it never joins.
        with model.join():
            for batch in loader:
                x, target = augment(batch["x"], batch["seed"])
                loss = nn.functional.mse_loss(model(x), target)
                optimizer.zero_grad()
                loss.backward()
                optimizer.step()
                delivered += batch["global_index"].tolist()
                steps, loss_sum = steps + 1, loss_sum + loss.item()
                if args.stop_after is not None and steps == args.stop_after:
                    break
        seconds = time.perf_counter() - started
        by_position = {e["global_index"]: e for e in dataset.rows.entries()}
        entries = [by_position[g] for g in delivered]
        full = args.stop_after is None and dataset.start == 0
        receipt = None
        if full:
            receipt = dataset.rows.receipt()
            if receipt["row_ids_sha256"] != row_ids_sha256(e["logical_id"] for e in entries):
                raise SystemExit(f"rank {rank}: the receipt does not describe the rows trained on")
        mine = {"rank": rank, "entries": entries, "receipt": receipt, "steps": steps,
                "loss": loss_sum / max(steps, 1), "rows_per_second": len(entries) / seconds if seconds else 0.0}
        gathered: list[Any] = [None] * world
        dist.all_gather_object(gathered, mine)
        if rank != 0:
            continue
        whole = EpochRows(args.artifact, sha256, epoch=epoch).schedule()
        summary: dict[str, Any] = {"epoch": epoch, "global_rows": whole["global_rows"], "ranks": []}
        for part in gathered:
            r = part["receipt"]
            summary["ranks"].append({
                "rank": part["rank"], "rows": len(part["entries"]), "steps": part["steps"],
                "loss": round(part["loss"], 5), "rows_per_second": round(part["rows_per_second"]),
                "observed_trace_id": r and r["observed_trace_id"], "row_ids_sha256": r and r["row_ids_sha256"],
                "epoch_id": r and r["epoch_id"],
            })
            print(f"[epoch {epoch}] rank {part['rank']}: {len(part['entries'])} rows in {part['steps']} steps, "
                  f"mean loss {part['loss']:.5f}, {part['rows_per_second']:.0f} rows/s"
                  + (f", receipt {r['observed_trace_id'][:16]} (rows {r['row_ids_sha256'][:16]})" if r else ""))
        if full:
            check_union([p["entries"] for p in gathered], whole)
            print(f"[epoch {epoch}] union of {world} ranks = the world-size-1 epoch "
                  f"({whole['global_rows']} rows, schedule {whole['global_schedule_id'][:16]}): OK")
            summary["union_equals_epoch"] = True
        elif args.stop_after is not None:
            positions = sorted(e["global_index"] for p in gathered for e in p["entries"])
            following = len(positions) + start
            if positions != list(range(start, following)):
                raise SystemExit("the stopped ranks did not deliver a prefix of the epoch")
            torch.save({"epoch": epoch, "start": following, "model": net.state_dict(),
                        "delivered": prior + [e for p in gathered for e in p["entries"]]}, args.checkpoint)
            print(f"[epoch {epoch}] stopped after {args.stop_after} steps on {world} ranks: positions "
                  f"0..{following - 1} delivered, checkpoint {args.checkpoint} resumes at {following}")
            summary["stopped_at"] = following
        else:
            check_union([prior] + [p["entries"] for p in gathered], whole)
            resumed = sum(len(p["entries"]) for p in gathered)
            print(f"[epoch {epoch}] resumed at {start} on {world} rank(s): {resumed} remaining rows delivered; "
                  f"with the {len(prior)} delivered before, exactly the epoch's {whole['global_rows']} rows: OK")
            summary["resumed_rows"], summary["union_equals_epoch"] = resumed, True
        report["epochs"].append(summary)
        if args.stop_after is not None:
            break
    if rank == 0 and args.report:
        with open(args.report, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=1)
    dist.barrier()  # no rank leaves while rank 0 still checks
    dist.destroy_process_group()


if __name__ == "__main__":
    main()

"""Type stubs for the kova extension module.

Every parameter is positional-or-keyword unless the signature marks it
keyword-only (after ``*``), matching the text signatures of the built module.
Lists and dicts taken as input must be real ``list`` and ``dict`` objects
(subclasses included); result dictionaries are described by the TypedDicts
below.
"""

from collections.abc import Sequence
from os import PathLike
from typing import Any, TypedDict, final

import numpy

from typing_extensions import NotRequired, TypeAlias

# A read-only NumPy array over retained payload bytes.
_Array: TypeAlias = numpy.ndarray[Any, numpy.dtype[Any]]
_Path: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]

# --- result dictionaries -------------------------------------------------------

class _ExecutionPlan(TypedDict):
    canonical_json: str
    plan_id: str
    profile: str

class _SealedDecisionLog(TypedDict):
    spec_id: str
    decision_log_id: str
    decision_log: bytes

class _DecisionReplayReceipt(TypedDict):
    decision_log_id: str
    spec_id: str
    record_count: int
    receipt_id: str
    receipt: bytes

class _SourceEquivalenceReceipt(TypedDict):
    first_snapshot_id: str
    second_snapshot_id: str
    logical_windows_id: str
    first_dataset_roots_id: str
    second_dataset_roots_id: str
    row_count: int
    first_dataset_root_count: int
    second_dataset_root_count: int
    receipt_id: str
    receipt: bytes

class _ContinualPromotion(TypedDict):
    closed_subscription_id: str
    closed_subscription: bytes
    entry_count: int
    promotion_id: str
    promotion: bytes

class _SealedSnapshot(TypedDict):
    snapshot_id: str
    spec_id: str
    decision_log_id: str
    decision_log_replay_state: str
    artifact: bytes
    # Present when a training spec was sealed.
    preprocessing_graph_id: NotRequired[str]
    fitted_state_id: NotRequired[str]
    view_id: NotRequired[str]
    # Present for snapshot-v4 (an executable training program).
    training_program_id: NotRequired[str]
    stochastic_node_ids: NotRequired[list[str]]

class _RowInfo(TypedDict):
    logical_id: str
    group: str
    label: str
    split: str
    element: str
    byte_order: str
    shape: list[int]
    logical_bytes: int
    payload: str
    backing: str
    materialized: bool

class _RowTable(TypedDict):
    # One entry per row in snapshot order; entry i is what row_info(row_ids[i]) says.
    logical_id: list[str]
    group: list[str]
    label: list[str]
    split: list[str]
    element: list[str]
    byte_order: list[str]
    shape: list[tuple[int, ...]]
    # Read-only, dtype uint64.
    logical_bytes: _Array

class _LabelPayloadInfo(TypedDict):
    logical_id: str
    concept: str
    presence: str
    # None when the association carries no payload.
    element: str | None
    byte_order: str | None
    shape: list[int] | None
    logical_bytes: int | None
    payload: str | None
    backing: str
    materialized: bool

class _EpochRow(TypedDict):
    global_index: int
    logical_id: str
    occurrence: int
    stochastic_seed: int

class _CompiledEpoch(TypedDict):
    epoch: int
    decision_log_id: str
    epoch_id: str
    global_rows: int
    global_schedule_id: str
    rank: int
    rows: list[_EpochRow]
    stochastic_node_id: str
    world_size: int

class _ObservedReceipt(TypedDict):
    activation_barrier: int | None
    applied_decision_count: int
    decision_log_id: str
    # None for a whole-plan run; set for an epoch run.
    epoch_id: str | None
    global_schedule_id: str | None
    implementation_id: str
    logical_bytes: int
    logical_payload_sha256: str
    observed_trace_id: str
    observed_trace_json: str
    physical_artifact_sha256: str
    plan_id: str
    profile: str
    rank: int | None
    row_count: int
    row_ids_sha256: str
    snapshot_id: str
    stochastic_node_id: str | None
    world_size: int | None
    # Present for a segment of an epoch (execute_training_epoch with start or skip_positions
    # that left out a position of the rank): the start, and the rank's positions at or after
    # it that were left out.
    start: NotRequired[int]
    skipped_positions: NotRequired[list[int]]

class _TrainingSpec(TypedDict):
    allowed_adaptive_knobs: list[str]
    augmentation: str
    authorized_purpose: str
    cohort: str
    feature: str
    fitted_state: str
    grouping: str
    label: str
    policy: str
    preprocessing: str
    sampler: str
    seed: int
    split: str
    view: str
    window: str

class _SamplerStratum(TypedDict):
    value: str
    draws: int

class _TrainingSampler(TypedDict):
    kind: str
    # Present for the stratified sampler only.
    key: NotRequired[str]
    strata: NotRequired[list[_SamplerStratum]]

class _Limits(TypedDict):
    catalog_bytes: int
    index_entries: int
    frame_bytes: int
    generations: int
    snapshot_dataset_roots: int
    snapshot_rows: int
    snapshot_label_payloads: int
    snapshot_stochastic_nodes: int
    snapshot_shape_entries: int
    list_entries: int
    canonical_json_bytes: int
    canonical_json_depth: int
    batch_rows: int
    batch_materialized_bytes: int
    continual_events: int
    continual_rows: int
    hash_domain_bytes: int
    row_ids: int

class _NameTables(TypedDict):
    profiles: tuple[str, ...]
    semantic_roles: tuple[str, ...]
    semantic_role_spec_keys: tuple[str, ...]
    sampler_kinds: tuple[str, ...]
    stratum_keys: tuple[str, ...]
    element_types: tuple[str, ...]
    byte_orders: tuple[str, ...]
    label_presences: tuple[str, ...]
    execution_knobs: tuple[str, ...]

# A value training_canonical_json writes: dicts with str keys, lists, str,
# int, bool and None.
_PlainJson: TypeAlias = dict[str, Any] | list[Any] | str | int | bool | None

# --- module functions ----------------------------------------------------------

def compile_training_execution_plan(profile: str) -> _ExecutionPlan: ...
def training_sampler_content_id(sampler: dict[str, Any]) -> str: ...
def training_execution_decision_content_id(decision: dict[str, Any]) -> str: ...
def training_semantic_content_id(role: str, canonical_json: bytes) -> str: ...
def seal_training_continual_promotion(
    *,
    subscription_id: str,
    events: list[dict[str, Any]],
    spec: dict[str, Any],
    snapshots: list[bytes],
    decision_logs: list[bytes],
    decision_replays: list[list[dict[str, Any]]],
) -> _ContinualPromotion: ...
def seal_training_decision_log(*, spec: dict[str, Any], records: list[dict[str, Any]]) -> _SealedDecisionLog: ...
def seal_training_snapshot(
    *,
    dataset_roots: list[str],
    profile: str,
    rows: list[dict[str, Any]],
    label_payloads: list[dict[str, Any]],
    decision_log_id: str | None = None,
    spec_id: str | None = None,
    spec: dict[str, Any] | None = None,
    semantic_descriptors: list[dict[str, Any]] | None = None,
    sampler: dict[str, Any] | None = None,
    stochastic_nodes: list[str] | None = None,
    execution_decisions: list[dict[str, Any]] | None = None,
    decision_records: list[dict[str, Any]] | None = None,
) -> _SealedSnapshot: ...
def verify_training_decision_replay(
    *, snapshot: bytes, spec: dict[str, Any], decision_log: bytes, records: list[dict[str, Any]]
) -> _DecisionReplayReceipt: ...
def verify_training_source_equivalence(first: bytes, second: bytes) -> _SourceEquivalenceReceipt: ...
def training_snapshot_catalog_bytes(
    *,
    dataset_roots: list[str],
    profile: str,
    rows: list[dict[str, Any]],
    label_payloads: list[dict[str, Any]],
    decision_log_id: str | None = None,
    spec_id: str | None = None,
    spec: dict[str, Any] | None = None,
    semantic_descriptors: list[dict[str, Any]] | None = None,
    sampler: dict[str, Any] | None = None,
    stochastic_nodes: list[str] | None = None,
    execution_decisions: list[dict[str, Any]] | None = None,
    decision_records: list[dict[str, Any]] | None = None,
) -> int: ...
def training_canonical_json(value: _PlainJson) -> bytes: ...
def row_ids_sha256(logical_ids: list[str]) -> str: ...
def domain_hash(domain: str, data: bytes) -> str: ...
def limits() -> _Limits: ...
def name_tables() -> _NameTables: ...
def implementation_revision() -> str: ...
def payload_content_id(element: str, payload: bytes) -> str: ...
def version() -> str: ...

class InternalFault(BaseException):
    """A broken invariant inside the module; not an ordinary Exception."""

# --- classes -------------------------------------------------------------------

@final
class Dataset:
    """An immutable, validated semantic-v1 dataset; created only through its static constructors."""

    @staticmethod
    def from_tensor(
        dataset_id: str,
        recording_id: str,
        stream_id: str,
        atom_id: str,
        content_id: str,
        modality: str,
        element: str,
        byte_order: str,
        layout: str,
        shape: Sequence[int],
        payload: bytes,
    ) -> Dataset: ...
    @staticmethod
    def canonical_fixture(payload: bytes | None = None) -> Dataset: ...
    @staticmethod
    def semantic_matrix_fixture() -> Dataset: ...
    @staticmethod
    def from_canonical_json(document: bytes) -> Dataset: ...
    def canonical_json(self) -> bytes: ...
    def content_id(self) -> str: ...
    def payload_pointer(self) -> int: ...
    def numpy_view(self) -> _Array: ...
    @property
    def recording_count(self) -> int: ...
    @property
    def stream_count(self) -> int: ...
    @property
    def atom_count(self) -> int: ...
    @property
    def semantic_family_counts(self) -> tuple[int, int, int, int, int, int]: ...

@final
class TrainingWindowStore:
    """A validated, immutable view of a sealed KOVA BCS2 training bundle."""

    @staticmethod
    def open_bytes(artifact: bytes) -> TrainingWindowStore: ...
    @staticmethod
    def open_path(path: _Path) -> TrainingWindowStore: ...
    @staticmethod
    def open_verified_path(path: _Path, expected_artifact_sha256: str) -> TrainingWindowStore: ...
    @staticmethod
    def open_lazy_path(path: _Path, expected_snapshot_id: str) -> TrainingWindowStore: ...
    def row_info(self, logical_id: str) -> _RowInfo: ...
    def row_table(self) -> _RowTable: ...
    def row_numpy(self, logical_id: str) -> _Array: ...
    def row_label_payload_info(self, logical_id: str, concept: str) -> _LabelPayloadInfo: ...
    def row_label_payload_numpy(self, logical_id: str, concept: str) -> _Array: ...
    def batch_numpy(self, logical_ids: Sequence[str]) -> list[_Array]: ...
    # i24 rows as int32 (sign-extended samples); every other row as row_numpy / batch_numpy.
    def row_numpy_widened(self, logical_id: str) -> _Array: ...
    def batch_numpy_widened(self, logical_ids: Sequence[str]) -> list[_Array]: ...
    # rank and world_size: both or neither (neither is rank 0 of a world of 1).
    def compile_epoch(
        self, epoch_index: int, stochastic_node_id: str, rank: int | None = None, world_size: int | None = None
    ) -> _CompiledEpoch: ...
    def execute_training_plan(self, activation_barrier: int | None = None) -> _ObservedReceipt: ...
    def execute_training_epoch(
        self,
        epoch_index: int,
        stochastic_node_id: str,
        activation_barrier: int | None = None,
        rank: int | None = None,
        world_size: int | None = None,
        start: int | None = None,
        skip_positions: list[int] | tuple[int, ...] | None = None,
    ) -> _ObservedReceipt: ...
    @property
    def snapshot_id(self) -> str: ...
    @property
    def spec_id(self) -> str: ...
    @property
    def preprocessing_graph_id(self) -> str | None: ...
    @property
    def fitted_state_id(self) -> str | None: ...
    @property
    def view_id(self) -> str | None: ...
    @property
    def training_spec(self) -> _TrainingSpec | None: ...
    @property
    def dataset_roots(self) -> list[str]: ...
    @property
    def decision_log_id(self) -> str: ...
    @property
    def physical_artifact_sha256(self) -> str | None: ...
    @property
    def decision_log_replay_state(self) -> str: ...
    @property
    def training_program_id(self) -> str | None: ...
    @property
    def stochastic_node_ids(self) -> list[str] | None: ...
    @property
    def training_sampler(self) -> _TrainingSampler | None: ...
    @property
    def semantic_descriptors(self) -> dict[str, bytes] | None: ...
    @property
    def profile(self) -> str: ...
    @property
    def row_count(self) -> int: ...
    @property
    def backing(self) -> str: ...
    @property
    def materializes_rows(self) -> bool: ...
    @property
    def row_ids(self) -> list[str]: ...

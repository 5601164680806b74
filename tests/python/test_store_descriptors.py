"""The semantic documents a replay-ready snapshot embeds, read back from the store."""

import blake3
import pytest

import kova
from store_inputs import ROLES, documents, seal


def reference_semantic_id(role: str, document: bytes) -> str:
    # Independent oracle: BLAKE3 under the role's semantic domain, 0x00, the document bytes.
    return blake3.blake3(f"org.glenhaven.kova.training.semantic.{role}-v1".encode() + b"\x00" + document).hexdigest()


@pytest.mark.parametrize("opener", ["bytes", "path", "verified"])
def test_a_replay_ready_store_gives_back_each_sealed_document_as_its_spec_names_it(tmp_path, opener):
    artifact = seal(4)["artifact"]
    path = tmp_path / "s.bcs2"
    path.write_bytes(artifact)
    import hashlib

    store = {"bytes": lambda: kova.TrainingWindowStore.open_bytes(artifact),
             "path": lambda: kova.TrainingWindowStore.open_path(path),
             "verified": lambda: kova.TrainingWindowStore.open_verified_path(
                 path, hashlib.sha256(artifact).hexdigest())}[opener]()
    descriptors = store.semantic_descriptors
    assert list(descriptors) == list(ROLES)
    assert list(descriptors.values()) == documents()
    for role, document in descriptors.items():
        assert reference_semantic_id(role, document) == store.training_spec[role.replace("-", "_")]
    # A fresh dict each time: changing it changes nothing of the store.
    descriptors.clear()
    assert list(store.semantic_descriptors) == list(ROLES)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_a_snapshot_without_a_program_has_no_documents(version):
    store = kova.TrainingWindowStore.open_bytes(seal(version)["artifact"])
    assert store.semantic_descriptors is None

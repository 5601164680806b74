"""kova.pyi against the built module: the same public names, the same parameters
(names, kinds and defaults, read from the text signatures), properties where the
module has getters, static methods where it has static methods, and result
dictionaries whose keys are exactly those of the stub's TypedDicts."""

import ast
import hashlib
import inspect
import pathlib

import pytest

import kova
import store_inputs as si

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "python" / "kova.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"), filename=str(STUB))


def public(name):
    return not name.startswith("_")


def top_level():
    """Public functions and classes of the stub, by name."""
    out = {}
    for node in TREE.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = node
    return out


STUBBED = top_level()
TYPED_DICTS = {
    name: node for name, node in STUBBED.items()
    if isinstance(node, ast.ClassDef) and any(getattr(b, "id", None) == "TypedDict" for b in node.bases)
}


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_params(fn):
    """(name, kind, default) of a stubbed function, in order; `default` is
    inspect.Parameter.empty when there is none."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    out = []
    for i, arg in enumerate(positional):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(a.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append((arg.arg, kind, defaults[i]))
    if a.vararg is not None:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY,
                    inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    if a.kwarg is not None:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return out


def runtime_params(obj):
    sig = inspect.signature(obj)
    return [(p.name, p.kind, p.default) for p in sig.parameters.values()]


def test_every_public_name_is_stubbed_and_every_stub_exists():
    runtime = {name for name in dir(kova) if public(name)}
    stubbed = {name for name in STUBBED if public(name)}
    assert runtime == stubbed


def test_stub_only_helper_types_are_private():
    # TypedDicts and aliases exist only for type checkers, so they must not
    # claim a public name the module does not have.
    for name in TYPED_DICTS:
        assert not public(name)
        assert not hasattr(kova, name)


FUNCTIONS = sorted(name for name, node in STUBBED.items() if isinstance(node, ast.FunctionDef) and public(name))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_parameters_match_the_text_signature(name):
    assert callable(getattr(kova, name))
    assert runtime_params(getattr(kova, name)) == stub_params(STUBBED[name])


CLASSES = sorted(name for name, node in STUBBED.items()
                 if isinstance(node, ast.ClassDef) and public(name))


def class_members(node):
    return {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_are_the_runtime_members(name):
    cls = getattr(kova, name)
    assert isinstance(cls, type)
    runtime = {member for member in vars(cls) if public(member)}
    assert runtime == {member for member in class_members(STUBBED[name]) if public(member)}
    bases = [b.id for b in STUBBED[name].bases if isinstance(b, ast.Name)]
    assert [base.__name__ for base in cls.__bases__] == (bases or ["object"])
    # @final in the stub: the runtime type refuses subclasses too.
    if "final" in decorators(STUBBED[name]):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


METHODS = sorted((cls_name, member) for cls_name in CLASSES
                 for member in class_members(STUBBED[cls_name]) if public(member))


@pytest.mark.parametrize("cls_name,member", METHODS)
def test_member_kind_and_parameters(cls_name, member):
    node = class_members(STUBBED[cls_name])[member]
    raw = vars(getattr(kova, cls_name))[member]
    kinds = decorators(node)
    if "property" in kinds:
        assert inspect.isgetsetdescriptor(raw), f"{cls_name}.{member} is not a getter"
        assert stub_params(node) == [("self", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)]
        return
    if "staticmethod" in kinds:
        assert isinstance(raw, staticmethod), f"{cls_name}.{member} is not static"
        assert runtime_params(raw.__func__) == stub_params(node)
        return
    assert inspect.ismethoddescriptor(raw) and not isinstance(raw, staticmethod)
    expected = stub_params(node)
    assert expected[0][0] == "self"
    # The unbound method's text signature starts with $self (positional-only).
    actual = runtime_params(raw)
    assert actual[0][0] == "self"
    assert actual[1:] == expected[1:]


# --- result dictionaries --------------------------------------------------------


def typed_dict_keys(name):
    """(required, optional) keys of a stubbed TypedDict."""
    required, optional = set(), set()
    for item in TYPED_DICTS[name].body:
        if isinstance(item, ast.AnnAssign):
            annotation = item.annotation
            wrapped = isinstance(annotation, ast.Subscript) and getattr(annotation.value, "id", "") == "NotRequired"
            (optional if wrapped else required).add(item.target.id)
    return required, optional


def assert_shape(value, name):
    assert isinstance(value, dict)
    required, optional = typed_dict_keys(name)
    assert required <= value.keys(), f"{name}: missing {required - value.keys()}"
    assert value.keys() <= required | optional, f"{name}: unexpected {value.keys() - required - optional}"


def returned_typed_dict(fn_node):
    ret = fn_node.returns
    if isinstance(ret, ast.BinOp):  # X | None
        ret = ret.left
    if isinstance(ret, ast.Subscript):  # list[X]
        ret = ret.slice
    return ret.id


def test_every_typed_dict_is_exercised_below():
    # Every TypedDict is either returned somewhere or nested in one that is.
    names = set(TYPED_DICTS)
    used = set()
    for node in ast.walk(TREE):
        if isinstance(node, ast.Name) and node.id in names:
            used.add(node.id)
    assert used == names


@pytest.fixture(scope="module")
def v4(tmp_path_factory):
    # Opened from a file: executing a plan needs the mapped backing.
    sealed = si.seal(4)
    path = tmp_path_factory.mktemp("stubs") / "v4.kova"
    path.write_bytes(sealed["artifact"])
    digest = hashlib.sha256(sealed["artifact"]).hexdigest()
    return sealed, kova.TrainingWindowStore.open_verified_path(path, digest)


def stub_method(cls_name, member):
    return class_members(STUBBED[cls_name])[member]


def test_module_function_results_have_the_stubbed_keys(v4):
    sealed, store = v4
    assert_shape(sealed, returned_typed_dict(STUBBED["seal_training_snapshot"]))
    assert_shape(si.seal(1), returned_typed_dict(STUBBED["seal_training_snapshot"]))
    assert_shape(kova.compile_training_execution_plan("balanced"),
                 returned_typed_dict(STUBBED["compile_training_execution_plan"]))
    log = kova.seal_training_decision_log(spec=si.spec(), records=[])
    assert_shape(log, returned_typed_dict(STUBBED["seal_training_decision_log"]))
    assert_shape(kova.verify_training_source_equivalence(sealed["artifact"], sealed["artifact"]),
                 returned_typed_dict(STUBBED["verify_training_source_equivalence"]))
    limits = kova.limits()
    assert_shape(limits, returned_typed_dict(STUBBED["limits"]))
    assert set(limits) == typed_dict_keys("_Limits")[0] and all(type(v) is int for v in limits.values())
    tables = kova.name_tables()
    assert_shape(tables, returned_typed_dict(STUBBED["name_tables"]))
    assert set(tables) == typed_dict_keys("_NameTables")[0]
    assert all(type(t) is tuple and all(type(n) is str for n in t) for t in tables.values())


def test_store_results_have_the_stubbed_keys(v4):
    _, store = v4
    row = store.row_ids[0]
    assert_shape(store.row_info(row), returned_typed_dict(stub_method("TrainingWindowStore", "row_info")))
    label_shape = returned_typed_dict(stub_method("TrainingWindowStore", "row_label_payload_info"))
    assert_shape(store.row_label_payload_info(si.key(0x10), "kova.stage"), label_shape)
    assert_shape(store.row_label_payload_info(si.key(0x10), "kova.withheld"), label_shape)
    epoch = store.compile_epoch(0, si.key(0x77))
    assert_shape(epoch, returned_typed_dict(stub_method("TrainingWindowStore", "compile_epoch")))
    for item in epoch["rows"]:
        assert_shape(item, "_EpochRow")
    receipt_shape = returned_typed_dict(stub_method("TrainingWindowStore", "execute_training_plan"))
    assert_shape(store.execute_training_plan(activation_barrier=0), receipt_shape)
    assert_shape(store.execute_training_epoch(0, si.key(0x77), activation_barrier=0, rank=0, world_size=3),
                 receipt_shape)
    assert_shape(store.training_spec, returned_typed_dict(stub_method("TrainingWindowStore", "training_spec")))
    assert_shape(store.training_sampler, returned_typed_dict(stub_method("TrainingWindowStore", "training_sampler")))


def test_stratified_sampler_keys():
    stratified = {"kind": "stratified", "key": "label", "strata": [{"value": si.key(0x22), "draws": 3}]}
    request = si.request(4)
    request["spec"]["sampler"] = kova.training_sampler_content_id(stratified)
    sealed = kova.seal_training_snapshot(**{**request, "sampler": stratified})
    store = kova.TrainingWindowStore.open_bytes(sealed["artifact"])
    sampler = store.training_sampler
    assert_shape(sampler, "_TrainingSampler")
    for stratum in sampler["strata"]:
        assert_shape(stratum, "_SamplerStratum")


def test_fixed_tuple_and_scalar_property_types(v4):
    _, store = v4
    counts = kova.Dataset.canonical_fixture().semantic_family_counts
    annotation = class_members(STUBBED["Dataset"])["semantic_family_counts"].returns
    assert isinstance(counts, tuple) and len(counts) == len(annotation.slice.elts)
    scalars = {"str": str, "int": int, "bool": bool}
    for name, node in class_members(STUBBED["TrainingWindowStore"]).items():
        if "property" in decorators(node) and isinstance(node.returns, ast.Name) and node.returns.id in scalars:
            assert type(getattr(store, name)) is scalars[node.returns.id], name

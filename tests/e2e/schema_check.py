"""Validation of JSON values against the JSON Schema keywords docs/openapi.yaml uses. A keyword
outside them fails the check, so that the document never relies on one nobody validates."""

import math

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool)
    or isinstance(v, float) and v.is_integer(),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v),
}
# Keywords that say nothing about validity.
NOTES = {"description", "summary", "example", "examples", "title", "deprecated"}
# What a text holds: the caller checks the decoded text against contentSchema.
NOTES |= {"contentMediaType", "contentSchema"}


def problems(value, schema, where="$"):
    """The ways value breaks schema, as texts naming where; empty when it conforms."""
    found = []
    for keyword, rule in schema.items():
        if keyword in NOTES:
            continue
        check = CHECKS.get(keyword)
        if check is None:
            raise ValueError(f"schema keyword {keyword!r} at {where} is not checked")
        found += check(value, rule, schema, where)
    return found


def _type(value, rule, _schema, where):
    names = rule if isinstance(rule, list) else [rule]
    return [] if any(TYPES[n](value) for n in names) else [f"{where}: {value!r} is not {names}"]


def _properties(value, rule, _schema, where):
    if not isinstance(value, dict):
        return []
    found = []
    for name, sub in rule.items():
        if name in value:
            found += problems(value[name], sub, f"{where}.{name}")
    return found


def _required(value, rule, _schema, where):
    if not isinstance(value, dict):
        return []
    return [f"{where}: lacks {name!r}" for name in rule if name not in value]


def _additional(value, rule, schema, where):
    if not isinstance(value, dict) or rule is not False:
        return []
    known = schema.get("properties", {})
    return [f"{where}: unexpected {name!r}" for name in value if name not in known]


def _items(value, rule, _schema, where):
    if not isinstance(value, list):
        return []
    found = []
    for i, item in enumerate(value):
        found += problems(item, rule, f"{where}[{i}]")
    return found


def _enum(value, rule, _schema, where):
    return [] if value in rule else [f"{where}: {value!r} not in {rule}"]


def _const(value, rule, _schema, where):
    return [] if value == rule else [f"{where}: {value!r} is not {rule!r}"]


def _minimum(value, rule, _schema, where):
    if not TYPES["number"](value):
        return []
    return [] if value >= rule else [f"{where}: {value} < {rule}"]


def _min_items(value, rule, _schema, where):
    if not isinstance(value, list):
        return []
    return [] if len(value) >= rule else [f"{where}: fewer than {rule} items"]


def _max_items(value, rule, _schema, where):
    if not isinstance(value, list):
        return []
    return [] if len(value) <= rule else [f"{where}: more than {rule} items"]


def _one_of(value, rule, _schema, where):
    matching = sum(1 for sub in rule if not problems(value, sub, where))
    return [] if matching == 1 else [f"{where}: matches {matching} of oneOf"]


CHECKS = {
    "type": _type, "properties": _properties, "required": _required,
    "additionalProperties": _additional, "items": _items, "enum": _enum, "const": _const,
    "minimum": _minimum, "minItems": _min_items, "maxItems": _max_items, "oneOf": _one_of,
}

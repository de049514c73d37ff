"""Strict request checks: a request that does not have exactly the members and types
the client sends is a protocol violation and fails loudly."""

import re

from . import crypto

RECIPE = re.compile(r"^cbc-aes-256\|[0-9A-F]{32}$")
EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")


class Malformed(Exception):
    """The request breaks the protocol (not a refusal the provider would send)."""


def members(obj, required, optional=(), what="request"):
    if not isinstance(obj, dict):
        raise Malformed(what + " is not a JSON object")
    missing = [k for k in required if k not in obj]
    if missing:
        raise Malformed(what + " lacks " + ", ".join('"' + k + '"' for k in missing))
    extra = [k for k in obj if k not in required and k not in optional]
    if extra:
        raise Malformed(what + " has unexpected " + ", ".join('"' + k + '"' for k in extra))


def string(obj, key, what="request"):
    v = obj.get(key)
    if not isinstance(v, str):
        raise Malformed('"' + key + '" of the ' + what + " is not a string")
    return v


def integer(obj, key, what="request", minimum=None):
    v = obj.get(key)
    if not isinstance(v, int) or isinstance(v, bool):
        raise Malformed('"' + key + '" of the ' + what + " is not an integer number")
    if minimum is not None and v < minimum:
        raise Malformed('"' + key + '" of the ' + what + " is below " + str(minimum))
    return v


def upper_hex(obj, key, what="request", length=None, blocks=False, nonempty=True, even=True):
    v = string(obj, key, what)
    if not crypto.is_upper_hex(v, length, even):
        raise Malformed('"' + key + '" of the ' + what + " is not upper-case hex" +
                        ("" if length is None else " of " + str(length) + " digits"))
    if nonempty and not v:
        raise Malformed('"' + key + '" of the ' + what + " is empty")
    if blocks and len(v) % 32:
        raise Malformed('"' + key + '" of the ' + what + " is not whole AES blocks")
    return v


def recipe(obj, key="cipher", what="request"):
    v = string(obj, key, what)
    if not RECIPE.match(v):
        raise Malformed('"' + key + '" of the ' + what + ' is not "cbc-aes-256|" and 32 upper-case hex digits')
    return v


def email(obj, key, what="request"):
    v = string(obj, key, what)
    if not EMAIL.match(v):
        raise Malformed('"' + key + '" of the ' + what + " is not an e-mail address")
    return v


def number_list(obj, key, what="request"):
    v = obj.get(key)
    if not isinstance(v, list) or not v:
        raise Malformed('"' + key + '" of the ' + what + " is not a non-empty array")
    for n in v:
        if not isinstance(n, int) or isinstance(n, bool) or n < 0:
            raise Malformed('"' + key + '" of the ' + what + " holds an element that is not a number >= 0")
    return v

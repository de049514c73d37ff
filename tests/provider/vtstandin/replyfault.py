"""The fault kind "reply": members put into a reply that is otherwise normal.

{"kind": "reply", "op": OP, "set": {member: value, ...}, "nest": {"member": M, "depth": N},
 "pad": {"member": M, "bytes": N}}

"set" members are written over the reply's own (for an encoded SDK reply into
its plain data, so the reply stays correctly encrypted and signed). "nest"
puts into member M an array nested N levels deep ([[[...]]]), composed as text
so that no depth limit of this server's JSON library applies. "pad" puts into
member M a text of N "x" characters, composed here so that a reply of tens of
megabytes costs the test no control request of that size.
"""

import json

KIND = "reply"
_PLACEHOLDER = "\u0000vt-nest\u0000"
_MAX_DEPTH = 10_000_000
_PAD_PLACEHOLDER = "\u0000vt-pad\u0000"
_MAX_PAD = 256 << 20


def check(spec):
    """Returns an error text for a malformed spec, or None."""
    if "set" in spec and not isinstance(spec["set"], dict):
        return 'a "reply" fault\'s "set" is an object of members'
    nest = spec.get("nest")
    if nest is not None:
        if not isinstance(nest, dict) or not isinstance(nest.get("member"), str) or \
                not isinstance(nest.get("depth"), int) or not 1 <= nest["depth"] <= _MAX_DEPTH:
            return 'a "reply" fault\'s "nest" is {"member": text, "depth": 1..%d}' % _MAX_DEPTH
    pad = spec.get("pad")
    if pad is not None:
        if not isinstance(pad, dict) or not isinstance(pad.get("member"), str) or \
                not isinstance(pad.get("bytes"), int) or not 1 <= pad["bytes"] <= _MAX_PAD:
            return 'a "reply" fault\'s "pad" is {"member": text, "bytes": 1..%d}' % _MAX_PAD
    if "set" not in spec and nest is None and pad is None:
        return 'a "reply" fault needs "set", "nest" or "pad"'
    return None


def remember(entry, fault):
    """Keeps a taken "reply" fault with the request until its reply is made."""
    if fault is not None and fault.kind == KIND:
        entry["_replyFault"] = fault


def apply(entry, obj):
    """The reply object with the fault's members put in (unchanged without one)."""
    fault = entry.get("_replyFault")
    if fault is None or not isinstance(obj, dict):
        return obj
    out = dict(obj)
    out.update(fault.spec.get("set") or {})
    nest = fault.spec.get("nest")
    if nest is not None:
        out[nest["member"]] = _PLACEHOLDER
    pad = fault.spec.get("pad")
    if pad is not None:
        out[pad["member"]] = _PAD_PLACEHOLDER
    return out


def dumps(entry, obj):
    """Compact JSON text of a reply object made by apply()."""
    text = json.dumps(obj, separators=(",", ":"))
    fault = entry.get("_replyFault")
    nest = fault.spec.get("nest") if fault is not None else None
    if nest is not None:
        depth = nest["depth"]
        text = text.replace(json.dumps(_PLACEHOLDER), "[" * depth + "]" * depth, 1)
    pad = fault.spec.get("pad") if fault is not None else None
    if pad is not None:
        text = text.replace(json.dumps(_PAD_PLACEHOLDER), '"' + "x" * pad["bytes"] + '"', 1)
    return text

"""The maker's web site on the host www.vantoro.test: the provider list that the
account setup offers and the product page that its "Sign Up" button opens."""

import json

from aiohttp import web

SITE_HOST = "www.vantoro.test"

PAGES = {"/providerlist.json": "providerlist", "/index.php": "index"}


def default_list(srv):
    """The stand-in offers itself."""
    return {srv.config()["providerName"]: {"url": srv.provider_url, "logo": "", "logoname": "",
                                           "type": "vantix", "compatibility": "", "country": ""}}


def current_list(srv):
    return default_list(srv) if srv.provider_list is None else srv.provider_list


async def handle(srv, request):
    entry = srv.new_entry("site", request)
    op = PAGES.get(request.path)
    entry["op"] = op
    if op is None or request.method != "GET":
        srv.violation(entry, "site request to %s %s" % (request.method, request.path))
        return web.Response(status=404, text="not found")
    fault = srv.take_fault(entry, "site", op)
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    if op == "providerlist":
        body = json.dumps(current_list(srv))
        entry["reply"] = body
        return web.Response(status=200, text=body, content_type="application/json")
    entry["query"] = request.query_string
    return web.Response(status=200, content_type="text/html",
                        text="<html><head><title>vantoro</title></head><body><h1>vantoro</h1>"
                             "<p>Sign up with a vantix provider to use vantoro.</p></body></html>")

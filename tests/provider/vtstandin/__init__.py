"""Local provider stand-in for the Vantoro client's tests: box endpoint,
SDK endpoint, lookup and clearing services and the notification websocket."""

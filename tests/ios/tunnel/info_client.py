"""A client of the tunnel-information interface on Python's http.client, independent of our code.

    info_client.py PORT REQUESTS_JSON
REQUESTS_JSON is a list of {"method", "path", "headers": {..}, "skip_host": bool}; each request
goes on a fresh connection to 127.0.0.1:PORT. Prints one JSON line: a list of
{"status", "headers": [[name, value], ...], "body": text, "elapsed": seconds}, or
{"error": text} for a request that failed.
"""
import http.client
import json
import sys
import time


def main():
    port = int(sys.argv[1])
    out = []
    for r in json.loads(sys.argv[2]):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        start = time.monotonic()
        try:
            skip_host = r.get("skip_host", False) or "Host" in r.get("headers", {})
            conn.putrequest(r.get("method", "GET"), r["path"], skip_host=skip_host,
                            skip_accept_encoding=True)
            for k, v in r.get("headers", {}).items():
                conn.putheader(k, v)
            conn.endheaders()
            resp = conn.getresponse()
            body = resp.read()
            out.append({"status": resp.status, "headers": resp.getheaders(),
                        "body": body.decode("utf-8", "replace"),
                        "elapsed": time.monotonic() - start})
        except Exception as e:  # the test shows what went wrong
            out.append({"error": repr(e)})
        finally:
            conn.close()
    print(json.dumps(out), flush=True)


main()

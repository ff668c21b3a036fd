#!/usr/bin/python3
"""An independent keyed-archive peer built on Python's plistlib.

  peer.py make DIR    writes keyed archives (binary, and XML with {"CF$UID": n} for UIDs) into DIR
  peer.py check DIR   loads the archives that the C++ side wrote into DIR and compares each with
                      the structure expected for it; exits 1 on the first mismatch
"""
import os
import plistlib
import sys

UID = plistlib.UID


class Table:
    """Builds an object table the way a keyed archiver lays it out."""

    def __init__(self):
        self.objects = ["$null"]

    def add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def cls(self, *names):
        return self.add({"$classes": list(names), "$classname": names[0]})

    def text(self, s):
        return self.add(s)

    def array(self, refs, name="NSArray"):
        names = {"NSArray": ("NSArray", "NSObject"),
                 "NSMutableArray": ("NSMutableArray", "NSArray", "NSObject"),
                 "NSSet": ("NSSet", "NSObject")}[name]
        obj = {"NS.objects": list(refs)}
        ref = self.add(obj)
        obj["$class"] = self.cls(*names)
        return ref

    def dictionary(self, pairs, mutable=False):
        obj = {}
        ref = self.add(obj)
        names = ("NSMutableDictionary", "NSDictionary", "NSObject") if mutable else ("NSDictionary", "NSObject")
        obj["$class"] = self.cls(*names)
        obj["NS.keys"] = [self.add(k) for k, _ in pairs]
        obj["NS.objects"] = [v for _, v in pairs]
        return ref

    def obj(self, classnames, members):
        o = dict(members)
        ref = self.add(o)
        o["$class"] = self.cls(*classnames)
        return ref

    def archive(self, root=None, top=None):
        return {"$version": 100000, "$archiver": "NSKeyedArchiver",
                "$top": top if top is not None else {"root": root}, "$objects": self.objects}


UUID = bytes(range(0x10, 0x20))


def make_archives():
    out = {}

    t = Table()
    out["text"] = t.archive(t.text("hello"))

    t = Table()
    inner = t.array([t.add("a")], "NSMutableArray")
    lst = t.array([t.add(1), t.add(-2), t.add(3.5), t.add(True), t.add(b"\x01\x02"), inner, UID(0)])
    d = t.dictionary([("k", t.add("v"))], mutable=True)
    out["nested"] = t.archive(t.dictionary([("list", lst), ("dict", d), ("big", t.add(2**64 - 1))]))

    t = Table()
    info = t.dictionary([("NSLocalizedDescription", t.add("The request timed out."))])
    out["nserror_negative"] = t.archive(
        t.obj(("NSError", "NSObject"), {"NSCode": -1001, "NSDomain": t.add("NSURLErrorDomain"), "NSUserInfo": info}))

    t = Table()
    uuid = t.obj(("NSUUID", "NSObject"), {"NS.uuidbytes": UUID})
    url = t.obj(("NSURL", "NSObject"), {"NS.base": UID(0), "NS.relative": t.add("file:///tmp/Runner.xctest")})
    out["xctestconfig"] = t.archive(t.obj(("XCTestConfiguration", "NSObject"), {
        "productModuleName": t.add("WebDriverAgentRunner"), "sessionIdentifier": uuid, "testBundleURL": url,
        "reportActivities": True, "systemAttachmentLifetime": 2, "baselineFileURL": UID(0)}))

    t = Table()
    t.objects.append({"NS.objects": [UID(1)], "$class": UID(2)})
    t.cls("NSArray", "NSObject")
    out["selfref"] = t.archive(UID(1))

    t = Table()
    start = t.obj(("NSDate", "NSObject"), {"NS.time": 1.5})
    data = t.obj(("NSData", "NSObject"), {"NS.data": b"PNG!"})
    att = t.obj(("XCTAttachment", "NSObject"), {
        "lifetime": 1, "uniformTypeIdentifier": t.add("public.png"), "fileNameOverride": t.add("shot.png"),
        "name": t.add("Screenshot"), "timestamp": t.add(12.25), "userInfo": UID(0), "payload": data})
    out["activity"] = t.archive(t.obj(("XCActivityRecord", "NSObject"), {
        "finish": UID(0), "start": start, "uuid": t.obj(("NSUUID", "NSObject"), {"NS.uuidbytes": UUID}),
        "title": t.add("Tap button"), "activityType": t.add("com.apple.dt.xctest.activity-type.userCreated"),
        "attachments": t.array([att])}))

    t = Table()
    loc = t.obj(("XCTSourceCodeLocation", "NSObject"), {
        "file-url": t.obj(("NSURL", "NSObject"), {"NS.base": UID(0), "NS.relative": t.add("file:///src/T.swift")}),
        "line-number": 42})
    ctx = t.obj(("XCTSourceCodeContext", "NSObject"), {"location": loc})
    out["issue"] = t.archive(t.obj(("XCTMutableIssue", "XCTIssue", "NSObject"), {
        "runtimeIssueSeverity": 0, "detailed-description": t.add("XCTAssertTrue failed"),
        "compact-description": t.add("failed"), "source-code-context": ctx}))

    t = Table()
    out["two_roots"] = t.archive(top={"$1": t.add("second-added"), "$0": t.add(7)})

    # Every level refers twice to the next: 2^40 paths if nothing bounds the work.
    t = Table()
    n = 40
    first = len(t.objects)
    for i in range(n):
        nxt = UID(first + 2 * (i + 1)) if i + 1 < n else UID(0)
        t.objects.append({"NS.objects": [nxt, nxt], "$class": UID(first + 2 * i + 1)})
        t.objects.append({"$classes": ["NSArray", "NSObject"], "$classname": "NSArray"})
    out["fanout"] = t.archive(UID(first))

    # A chain of 1000 nested arrays.
    t = Table()
    first = len(t.objects)
    for i in range(1000):
        nxt = [UID(first + 2 * (i + 1))] if i + 1 < 1000 else []
        t.objects.append({"NS.objects": nxt, "$class": UID(first + 2 * i + 1)})
        t.objects.append({"$classes": ["NSArray", "NSObject"], "$classname": "NSArray"})
    out["deep"] = t.archive(UID(first))
    return out


def uid_to_cf(v):
    if isinstance(v, UID):
        return {"CF$UID": v.data}
    if isinstance(v, dict):
        return {k: uid_to_cf(x) for k, x in v.items()}
    if isinstance(v, list):
        return [uid_to_cf(x) for x in v]
    return v


def cf_to_uid(v):
    if isinstance(v, dict):
        if list(v.keys()) == ["CF$UID"] and isinstance(v["CF$UID"], int):
            return UID(v["CF$UID"])
        return {k: cf_to_uid(x) for k, x in v.items()}
    if isinstance(v, list):
        return [cf_to_uid(x) for x in v]
    return v


def make(directory):
    for name, arch in make_archives().items():
        with open(os.path.join(directory, name + ".bplist"), "wb") as f:
            f.write(plistlib.dumps(arch, fmt=plistlib.FMT_BINARY))
    for name in ("nested", "xctestconfig", "nserror_negative"):
        with open(os.path.join(directory, name + ".xml"), "wb") as f:
            f.write(plistlib.dumps(uid_to_cf(make_archives()[name]), fmt=plistlib.FMT_XML))


# ---- checking archives written by the C++ side ----

class Mismatch(Exception):
    pass


def resolve(objects, ref, depth=0):
    """Follows references to a plain structure: objects become {"class": name, members...}."""
    if depth > 50:
        raise Mismatch("nesting too deep")
    if not isinstance(ref, UID):
        return ref
    if ref.data >= len(objects):
        raise Mismatch("reference %d outside the table" % ref.data)
    e = objects[ref.data]
    if not isinstance(e, dict):
        return e
    cls = objects[e["$class"].data]
    names = cls["$classes"]
    if cls["$classname"] != names[0] or names[-1] != "NSObject":
        raise Mismatch("bad class dictionary %r" % cls)
    out = {"class": "/".join(names)}
    for k, v in e.items():
        if k == "$class":
            continue
        if isinstance(v, list):
            out[k] = [resolve(objects, x, depth + 1) for x in v]
        else:
            out[k] = resolve(objects, v, depth + 1)
    if "NS.keys" in out:
        return {"class": out["class"], "dict": dict(zip(out["NS.keys"], out["NS.objects"]))}
    return out


CAPS = ["expected failure test capability", "test case run configurations", "test timeout capability",
        "test iterations", "request diagnostics for specific devices", "delayed attachment transfer",
        "skipped test capability", "daemon container sandbox extension", "ubiquitous test identifiers",
        "XCTIssue capability"]


def expect(name, got, want):
    if got != want:
        raise Mismatch("%s:\n  got  %r\n  want %r" % (name, got, want))


def check_archive(name, arch):
    expect(name + " keys", sorted(arch.keys()), ["$archiver", "$objects", "$top", "$version"])
    expect(name + " archiver", arch["$archiver"], "NSKeyedArchiver")
    expect(name + " version", arch["$version"], 100000)
    objects = arch["$objects"]
    expect(name + " null", objects[0], "$null")
    root = arch["$top"]["root"]
    if not isinstance(root, UID):
        raise Mismatch(name + ": root is no UID")
    r = resolve(objects, root)
    base = name.split(".")[0]
    if base == "uuid":
        expect(name, objects, ["$null", {"NS.uuidbytes": UUID, "$class": UID(2)},
                               {"$classes": ["NSUUID", "NSObject"], "$classname": "NSUUID"}])
        expect(name + " root", root, UID(1))
    elif base == "mixed":
        expect(name, r, {"class": "NSDictionary/NSObject", "dict": {
            "int": -5, "uint": 2**64 - 1, "real": 0.25, "flag": False, "bytes": b"\x00\xff",
            "list": {"class": "NSArray/NSObject", "NS.objects": ["x", {"class": "NSArray/NSObject", "NS.objects": []}]},
            "set": {"class": "NSSet/NSObject", "NS.objects": ["s1", "s2"]},
            "null": {"class": "NSNull/NSObject"},
            "url": {"class": "NSURL/NSObject", "NS.base": "$null", "NS.relative": "file:///a b"}}})
    elif base == "identifier":
        expect(name, [type(o).__name__ for o in objects],
               ["str", "dict", "dict", "dict", "str", "str", "dict"])
        expect(name + " root", root, UID(6))
        expect(name + " object", objects[6], {"c": UID(2), "o": 2, "$class": UID(1)})
        expect(name, r, {"class": "XCTTestIdentifier/NSObject", "o": 2,
                         "c": {"class": "NSArray/NSObject", "NS.objects": ["Cls", "testA"]}})
    elif base == "config":
        cfg = r
        expect(name + " class", cfg["class"], "XCTestConfiguration/NSObject")
        raw = objects[root.data]
        expect(name + " inline", (raw["disablePerformanceMetrics"], raw["systemAttachmentLifetime"],
                                  raw["baselineFileURL"], raw["initializeForUITesting"]), (False, 2, UID(0), True))
        expect(name + " url", cfg["testBundleURL"],
               {"class": "NSURL/NSObject", "NS.base": "$null", "NS.relative": "file:///private/Runner.xctest"})
        expect(name + " uuid", cfg["sessionIdentifier"], {"class": "NSUUID/NSObject", "NS.uuidbytes": UUID})
        expect(name + " path", cfg["automationFrameworkPath"],
               "/System/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework")
        expect(name + " target", (cfg["productModuleName"], cfg["targetApplicationBundleID"],
                                  cfg["targetApplicationPath"]), ("Runner", "com.example.app", "/var/app"))
        expect(name + " stats", cfg["aggregateStatisticsBeforeCrash"],
               {"class": "NSDictionary/NSObject", "dict": {"XCSuiteRecordsKey": {"class": "NSDictionary/NSObject", "dict": {}}}})
        caps = cfg["IDECapabilities"]
        expect(name + " caps class", caps["class"], "XCTCapabilities/NSObject")
        expect(name + " caps", list(caps["capabilities-dictionary"]["dict"].items()), [(c, True) for c in CAPS])
        expect(name + " testsToRun", cfg["testsToRun"],
               {"class": "NSSet/NSObject", "NS.objects": ["Mod.Cls/testA", "Cls"]})
        expect(name + " ids", cfg["testIdentifiersToRun"], {
            "class": "XCTTestIdentifierSet/NSObject",
            "identifiers": {"class": "NSMutableArray/NSArray/NSObject", "NS.objects": [
                {"class": "XCTTestIdentifier/NSObject", "o": 2,
                 "c": {"class": "NSArray/NSObject", "NS.objects": ["Cls", "testA"]}},
                {"class": "XCTTestIdentifier/NSObject", "o": 3,
                 "c": {"class": "NSArray/NSObject", "NS.objects": ["Cls"]}}]}})
        for k in ("testsToSkip", "testIdentifiersToSkip"):
            if k in cfg:
                raise Mismatch(name + ": unexpected " + k)
    else:
        raise Mismatch("no expectation for " + name)


def check(directory):
    names = sorted(os.listdir(directory))
    if not names:
        raise Mismatch("nothing to check")
    for fn in names:
        with open(os.path.join(directory, fn), "rb") as f:
            data = f.read()
        if fn.endswith(".xml"):
            if data.startswith(b"bplist"):
                raise Mismatch(fn + " is not XML")
            arch = cf_to_uid(plistlib.loads(data, fmt=plistlib.FMT_XML))
        else:
            if not data.startswith(b"bplist00"):
                raise Mismatch(fn + " is not a binary plist")
            arch = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
        check_archive(fn, arch)
    print("checked %d archives" % len(names))


if __name__ == "__main__":
    try:
        {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
    except Mismatch as e:
        print("MISMATCH:", e)
        sys.exit(1)

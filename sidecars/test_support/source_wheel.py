"""Test support: builds a wheel of test stand-ins for a package index served on loopback.

  source_wheel.py ROOT PROJECT VERSION SOURCE...

Writes ROOT/files/<wheel> of PROJECT VERSION holding each SOURCE (a module or other top-level file,
or a package folder with what it holds), adds it to the project's page under ROOT/simple/, and
prints the wheel's SHA-256 digest."""

import base64, hashlib, os, re, sys, zipfile
root, project, version, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
dist = re.sub(r"[-_.]+", "_", project)
files = {}
for source in sources:
    source = os.path.abspath(source)
    if os.path.isdir(source):
        base = os.path.dirname(source)
        for folder, dirs, names in os.walk(source):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for n in sorted(names):
                path = os.path.join(folder, n)
                files[os.path.relpath(path, base)] = open(path, "rb").read()
    else:
        files[os.path.basename(source)] = open(source, "rb").read()
info = f"{dist}-{version}.dist-info"
files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n".encode()
files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
record = []
for path, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record.append(f"{path},sha256={digest},{len(data)}")
record.append(f"{info}/RECORD,,")
files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
os.makedirs(f"{root}/files", exist_ok=True)
wheel = f"{dist}-{version}-py3-none-any.whl"
with zipfile.ZipFile(f"{root}/files/{wheel}", "w") as z:
    for path, data in files.items():
        z.writestr(path, data)
digest = hashlib.sha256(open(f"{root}/files/{wheel}", "rb").read()).hexdigest()
page = f"{root}/simple/{re.sub(r'[-_.]+', '-', project).lower()}/index.html"
os.makedirs(os.path.dirname(page), exist_ok=True)
links = open(page).read() if os.path.exists(page) else ""
with open(page, "w") as f:
    f.write(links + f'<a href="../../files/{wheel}#sha256={digest}">{wheel}</a>\n')
print(digest)

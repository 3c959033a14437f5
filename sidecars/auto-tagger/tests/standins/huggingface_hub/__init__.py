"""Test stand-in for huggingface_hub: hf_hub_download copies from a local folder laid out as
$HF_STANDIN_SOURCE/<repo_id>/<revision, "main" when none>/<filename>."""

import os
import shutil
from pathlib import Path

__version__ = "1.18.0"


def hf_hub_download(repo_id, filename, revision=None, local_dir=None, endpoint=None, **kwargs):
    source = Path(os.environ["HF_STANDIN_SOURCE"]) / repo_id / (revision or "main") / filename
    if not source.is_file():
        raise FileNotFoundError(f"404 Client Error: Entry Not Found for {repo_id}@{revision or 'main'}/{filename}")
    target = Path(local_dir) / filename
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, target)
    return str(target)

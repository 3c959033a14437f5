"""Stand-in for the weights download: copies $AGE_STANDIN_YOLO_SOURCE to the asked name."""

import os
import shutil
from pathlib import Path


def attempt_download_asset(file, **kwargs):
    target = Path(file)
    if not target.exists():
        shutil.copyfile(os.environ["AGE_STANDIN_YOLO_SOURCE"], target)
    return str(target)

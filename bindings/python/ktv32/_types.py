"""The argument types the calls of the high layer share."""
from __future__ import annotations

import os
from typing import Callable, Optional, Union

from ._lines import Port

PathArg = Union[str, "os.PathLike[str]"]
LineArg = Union[str, "os.PathLike[str]", Port]
ProgressFn = Callable[[str, int, Optional[int]], object]

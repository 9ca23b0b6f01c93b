"""Waiting and watching by polling, with kestrun-io's rules."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Callable, Iterator, NamedTuple, Optional, Sequence, Union

if TYPE_CHECKING:
    from ._board import BoardState
    from ._items import Item


@dataclass(frozen=True)
class WaitResult:
    """How a wait ended: `held` when the value held for the hold time (the
    result is then true), not when the time-out ran out first; `elapsed`
    seconds after the wait started."""

    held: bool
    elapsed: float

    def __bool__(self) -> bool:
        return self.held


class Change(NamedTuple):
    """One change `watch` saw: when (local time), which item (its word), and
    its new value as kestrun-io writes it ("high", "off", "3.5g", "5min")."""

    time: datetime
    item: str
    value: str


def seconds(value: Union[float, int, timedelta], what: str, positive: bool = False) -> float:
    if isinstance(value, timedelta):
        s = value.total_seconds()
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        s = float(value)
    else:
        raise TypeError(f"{what}: expected seconds or a timedelta, not {type(value).__name__}")
    if math.isnan(s) or s < 0 or (positive and s == 0) or math.isinf(s):
        raise ValueError(f"{what}: expected a {'positive' if positive else 'non-negative'} duration, not {value!r}")
    return s


def next_poll(last: float, interval: float, now: float) -> float:
    """One interval after the last poll, or one from now when a slow read or
    a slow consumer has let the schedule fall behind (no burst of polls to
    catch up)."""
    upcoming = last + interval
    return upcoming if upcoming > now else now + interval


def wait_until(
    holds: Callable[[], bool],
    *,
    hold: float,
    timeout: Optional[float],
    interval: float,
    clock: Callable[[], float] = time.monotonic,
    sleep: Callable[[float], None] = time.sleep,
) -> WaitResult:
    start = clock()
    deadline = math.inf if timeout is None else start + timeout
    held_since: Optional[float] = None
    poll = start
    while True:
        ok = holds()
        now = clock()
        # The value must be read at every poll through the whole hold time:
        # one reading against it starts the hold again.
        if not ok:
            held_since = None
        elif held_since is None:
            held_since = now
        if held_since is not None and now - held_since >= hold:
            return WaitResult(True, now - start)
        if now >= deadline:
            return WaitResult(False, now - start)
        # Wake at the next poll, at the end of the hold, or at the deadline,
        # whichever comes first.
        if now >= poll:
            poll = next_poll(poll, interval, now)
        wake = min(poll, deadline)
        if held_since is not None:
            wake = min(wake, held_since + hold)
        sleep(max(0.0, wake - clock()))


def changes(
    read: Callable[[], BoardState],
    first: BoardState,
    items: Sequence[Item],
    interval: float,
    clock: Callable[[], float] = time.monotonic,
    sleep: Callable[[float], None] = time.sleep,
) -> Iterator[Change]:
    last = first
    poll = clock()
    while True:
        poll = next_poll(poll, interval, clock())
        sleep(max(0.0, poll - clock()))
        now = read()
        for item in items:
            value = getattr(now, item.field)
            if value != getattr(last, item.field):
                yield Change(datetime.now().astimezone(), item.word, item.word_of(value))
        last = now

"""The client's calls to its shards, all at once, one message each, and
what a call does when a shard's worker is gone."""

from __future__ import annotations

import asyncio
from typing import Sequence


class ShardLostError(RuntimeError):
    """A call needed shards whose worker is gone. ``shards`` lists them."""

    def __init__(self, shards: Sequence[int], addresses: Sequence[str]):
        self.shards = tuple(shards)
        where = ", ".join(f"{s} (worker {a})" for s, a in zip(shards, addresses))
        super().__init__(f"sharded index: shard(s) lost: {where}")


_LOST = object()


class _ShardCalls:
    """The calls of :class:`~zv_runtime.distributed.ShardedIndex` on its
    shards, through what it holds: ``_client``, ``_serialize``, ``_futures``
    (one actor each), ``_addresses`` and ``_lost``."""

    def _lost_now(self, shards):
        for s in shards:
            if s not in self._lost and self._futures[s].status != "finished":
                self._lost.add(s)
        return [s for s in shards if s in self._lost]

    def _raise_lost(self, lost):
        lost = sorted(lost)
        raise ShardLostError(lost, [self._addresses[s] for s in lost])

    def _call(self, calls, allow_partial=False):
        """Runs ``shard.method(*args)`` for each (shard, method, args), all at
        once, one message per shard. Returns {shard: result} and the lost
        shards among them (raising ShardLostError unless allow_partial)."""
        self._check_open()
        lost = self._lost_now([c[0] for c in calls])
        if lost and not allow_partial:
            self._raise_lost(lost)
        calls = [c for c in calls if c[0] not in self._lost]
        outcome = self._client.sync(self._run, calls) if calls else []
        results, errors = {}, []
        for (s, _, _), out in zip(calls, outcome):
            if out is _LOST:
                self._lost.add(s)
                lost.append(s)
            elif out[0] == "OK":
                results[s] = out[1]
            else:
                errors.append(out[1])
        if errors:
            raise errors[0]
        if lost and not allow_partial:
            self._raise_lost(lost)
        return results, sorted(set(lost))

    async def _run(self, calls):
        return await asyncio.gather(*(self._one(*c) for c in calls))

    async def _one(self, s, method, args):
        future = self._futures[s]
        ser = self._serialize
        task = asyncio.ensure_future(self._client.rpc(self._addresses[s]).actor_execute(
            actor=future.key, function=method, args=[ser(a) for a in args], kwargs={}))
        while True:
            done, _ = await asyncio.wait({task}, timeout=0.1)
            if done:
                break
            if future.status != "finished":  # the scheduler saw the worker go
                task.cancel()
                return _LOST
        try:
            reply = task.result()
        except Exception:  # the connection broke, or the actor is gone
            return _LOST
        if reply["status"] == "OK":
            return ("OK", reply["result"])
        return ("error", reply["exception"])

    def _all(self, method, *args):
        return self._call([(s, method, args) for s in range(self.shards)])[0]

    def _check_live(self, shards):
        lost = self._lost_now(list(shards))
        if lost:
            self._raise_lost(lost)

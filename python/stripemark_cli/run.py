"""A run of the command, set up before any layer is read: its inputs found, its plan read, its
outputs decided and their folders made, and the step every layer then goes through
(:class:`stripemark_cli.step.LayerStep`).

Everything that can refuse the command line as a whole does so here, with
:class:`~stripemark_cli.outputs.CommandLineError`, before anything is written.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from .inputs import InputGuard, Source, expand, file_source
from .layer import LayerError, ReadOptions
from .outputs import CommandLineError, Outputs, check_requests
from .plan import PlanError
from .step import Labelling, LayerStep, Opened, open_source, read_plan

__all__ = ["Request", "Run", "start"]


@dataclass(frozen=True)
class Request:
    """What the command line asks of a run, but for how it is shown."""

    inputs: Sequence[str]
    options: ReadOptions
    labelling: Labelling
    output: str | None = None
    plot: str | None = None
    scanlines: str | None = None
    file_format: str | None = None
    plan: str | None = None
    view: str | None = None
    cluster: bool = False  # the layers go to the tasks of a cluster


@dataclass
class Run:
    """A run set up: the step, the inputs in their order, those already opened (by position),
    and the notes on what is left out or ignored, for standard error."""

    step: LayerStep
    sources: list[Source]
    opened: dict[int, Opened] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)


def start(request: Request) -> Run:
    """Sets up the run of ``request``; :class:`CommandLineError` when it cannot be run at all.
    The outputs' folders it made are removed again by ``run.step.outputs.remove_empty_folders``
    once the run is over (here, when it fails)."""
    check_requests(request.output, request.plot, request.scanlines, request.file_format)
    options = request.options
    notes: list[str] = []
    sources = expand(request.inputs, on_skip=lambda path, reason: notes.append(
        f"{path}: skipped, {reason}"))
    plan_source = None if request.plan is None else file_source(request.plan,
                                                                Path(request.plan))
    guard = InputGuard([path for source in sources for path in source.reads]
                       + list(plan_source.reads if plan_source is not None else ()))
    plan = None
    if plan_source is not None:
        try:
            plan = read_plan(plan_source, options)
        except PlanError as error:
            raise CommandLineError(f"--plan {plan_source.label}: {error}") from None
    # Only a file of layers can make one input many; it is opened at once to count them.
    opened: dict[int, Opened] = {}
    many = len(sources) > 1
    if not many and sources[0].layered:
        opened[0] = open_source(sources[0], options)
        many = not isinstance(opened[0], LayerError) and len(opened[0]) > 1
    outputs = Outputs(
        request.output, request.plot, request.scanlines, request.file_format, many=many,
        layered=any(source.layered for source in sources), guard=guard,
        known=[(source.name, source.label) for source in sources
               if not source.layered and source.error is None])
    view = None
    if request.view is not None:
        from .viewer import ViewOutput

        view = ViewOutput(request.view, many=many, layered=any(
            source.layered for source in sources), guard=guard, outputs=outputs,
            cluster=request.cluster)
    try:
        outputs.make_folders()
    except CommandLineError:
        outputs.remove_empty_folders()
        raise
    if options.layer is not None:
        notes.extend(f"{source.label}: --layer is ignored: "
                     f"{source.kind.shown if source.kind else 'the sample layer'} holds one "
                     "scan path" for source in sources
                     if source.error is None and not source.layered)
    return Run(LayerStep(options, request.labelling, outputs, plan, view), sources, opened,
               notes)

"""Judging a benchmark's figures against their targets, allowing for the noise of its rounds.

A figure is measured over several rounds, and on a busy machine the rounds disagree. Each
figure is judged by its spread over the rounds (lowest to highest), not by one number:

    met            the whole spread meets the target
    BELOW TARGET   the whole spread is below a lower bound (ABOVE TARGET: above an upper bound)
    within noise   the spread straddles the target: the rounds cannot tell; run again, or with
                   more rounds, on a quieter machine

A benchmark exits with status 1 only when some target is missed beyond the noise, else 0.
"""

MET = "met"
WITHIN_NOISE = "within noise"
NO_TARGET = "no target"


def spread(values):
    """(lowest, highest) of a figure's values over its rounds."""
    values = list(values)
    return min(values), max(values)


def show(low_high, digits=2):
    low, high = low_high
    return f"{low:.{digits}f}-{high:.{digits}f}"


def judge(low_high, target, at_least):
    """The verdict on a spread against a lower bound (at_least) or an upper bound."""
    low, high = low_high
    if at_least:
        if low >= target:
            return MET
        return "BELOW TARGET" if high < target else WITHIN_NOISE
    if high <= target:
        return MET
    return "ABOVE TARGET" if low > target else WITHIN_NOISE


class Tally:
    """Collects the verdicts of one run and says what they add up to."""

    def __init__(self):
        self.counts = {MET: 0, WITHIN_NOISE: 0}
        self.missed = []

    def judge(self, what, low_high, target, at_least):
        verdict = judge(low_high, target, at_least)
        if verdict in self.counts:
            self.counts[verdict] += 1
        else:
            self.missed.append(what)
        return verdict

    def exit_status(self):
        return 1 if self.missed else 0

    def closing_lines(self):
        met, noise = self.counts[MET], self.counts[WITHIN_NOISE]
        lines = [
            f"verdicts: {met} met, {noise} within noise, {len(self.missed)} missed beyond the noise: "
            f"exit status {self.exit_status()} (1 only when a target is missed beyond the noise)"
        ]
        if noise:
            lines.append(
                "within noise: the rounds straddle the target, so this run cannot tell; "
                "run again, or with more rounds, before trusting it either way"
            )
        if self.missed:
            lines.append("MISSED: " + "; ".join(self.missed))
        return lines

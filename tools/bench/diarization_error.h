#pragma once

// Scoring a speaker diarization against a reference: reading and writing RTTM speaker lines, the
// best one-to-one mapping of hypothesis speakers onto reference speakers, and the diarization
// error rate with its three parts (missed speech, false alarm, speaker confusion).

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace tindrel::bench {

// One speaker's stretch of one recording, in seconds from the recording's start.
struct SpeakerSegment {
    std::string recording;
    double start = 0.0;
    double duration = 0.0;
    std::string speaker;

    double end() const { return start + duration; }
    bool operator==(const SpeakerSegment&) const = default;
};

// A malformed RTTM text; the message names the text and the line.
struct RttmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The SPEAKER lines of an RTTM text in their order. Blank lines, ";;" comments and lines of other
// types (SPKR-INFO, LEXEME, ...) are passed over. `name` is what messages call the text.
std::vector<SpeakerSegment> parse_rttm(std::istream& in, const std::string& name);

// One "SPEAKER <recording> 1 <start> <duration> <NA> <NA> <speaker> <NA> <NA>" line per segment,
// times to the millisecond.
void write_rttm(std::ostream& out, const std::vector<SpeakerSegment>& segments);

// For each row, the column assigned to it or -1, such that no column serves two rows and the sum
// of the assigned weights is the largest possible (the Hungarian method, cubic in the larger
// side). -1 only where there are more rows than columns. Rows of unequal length or weights that
// are not finite throw std::invalid_argument.
std::vector<int> best_assignment(const std::vector<std::vector<double>>& weights);

// Seconds of reference speaker time that were scored, and of each kind of error in it. Speech
// that two speakers share counts once per speaker.
struct DiarizationError {
    double scored_seconds = 0.0;
    double missed_seconds = 0.0;
    double false_alarm_seconds = 0.0;
    double confusion_seconds = 0.0;

    // Shares of the scored time; a share of nothing scored is 0 without error, else infinite.
    double missed() const { return share(missed_seconds); }
    double false_alarm() const { return share(false_alarm_seconds); }
    double confusion() const { return share(confusion_seconds); }
    double error_rate() const { return share(missed_seconds + false_alarm_seconds + confusion_seconds); }

private:
    double share(double seconds) const;
};

// The diarization error of `hypothesis` against `reference` (one recording each; their recording
// names are not compared). Within `collar_seconds` on either side of every reference segment's
// start and end nothing is scored. The time left is cut at every boundary of either side; each
// piece with r reference and h hypothesis speakers adds max(0, r-h) missed, max(0, h-r) false
// alarm and min(r, h) minus its correctly mapped speakers confusion, times its length. The
// mapping is the one-to-one mapping that maximises the scored time both sides share.
DiarizationError score_diarization(const std::vector<SpeakerSegment>& reference,
                                   const std::vector<SpeakerSegment>& hypothesis, double collar_seconds);

}  // namespace tindrel::bench

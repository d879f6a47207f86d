/*
 * Scores a "who spoke when" result against a reference, and reads and writes such segments as RTTM
 * text. Scoring cuts the timeline at the segment and collar boundaries, so that the set of
 * speakers is constant within a piece. A first pass over the pieces adds up the seconds shared by
 * each pair of reference and hypothesis speakers, from which best_assignment picks the one-to-one
 * mapping with the most shared time. A second pass uses that mapping to split the time into
 * missed, false alarm and confused speech. Nothing is kept between calls, and bad RTTM input is
 * reported by throwing RttmError.
 */
#include "diarization_error.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

namespace tindrel::bench {

namespace {

// The line types an RTTM file may hold besides SPEAKER; the score uses none of them.
constexpr std::array<std::string_view, 13> OTHER_LINE_TYPES = {
    "SEGMENT", "NOSCORE", "NO_RT_METADATA", "LEXEME", "NON-LEX", "NON-SPEECH", "FILLER", "EDIT", "IP", "CB",
    "A/P",     "SU",      "SPKR-INFO"};

// At most 24 characters of a field for a message, anything unprintable (a binary file given by
// mistake) as "?".
std::string shown(std::string_view field) {
    std::string text(field.substr(0, 24));
    for (char& c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative. A
        // multi-byte UTF-8 character becomes several "?".
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    return field.size() > 24 ? text + "..." : text;
}

// Splits at runs of whitespace, tabs included. A blank line gives no fields, and a carriage return
// before the newline does not stick to the last field.
std::vector<std::string> fields_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// The whole field has to be a number: "1.5s" fails because parsing stops before the end. "inf" and
// "nan" do parse, hence the separate test for a finite value. `where` puts the file and line into
// the message.
double parse_seconds(const std::string& text, std::string_view what, const std::string& where) {
    double value = 0.0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) {
        throw RttmError(where + ": " + std::string(what) + " \"" + shown(text) +
                        "\" is not a number of seconds");
    }
    if (value < 0.0) throw RttmError(where + ": " + std::string(what) + " " + text + " is negative");
    return value;
}

// Fixed notation, without an exponent: 1.23456 becomes "1.235".
std::string three_places(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Speaker names numbered in the order they first appear.
class SpeakerNumbers {
public:
    // The size is taken before the insertion, so a new name gets the next free number and a known
    // one keeps its own: "B", "A", "B" gives 0, 1, 0. Numbers thus run from 0 to count() - 1 and
    // can index the matrix of shared time.
    int operator()(const std::string& name) {
        return names_.try_emplace(name, static_cast<int>(names_.size())).first->second;
    }
    int count() const { return static_cast<int>(names_.size()); }

private:
    std::map<std::string, int> names_;
};

struct NumberedSegment {
    double start = 0.0;
    double end = 0.0;
    int speaker = 0;
};

// Segments without length are dropped before their speaker is numbered, so they add neither a
// speaker nor collar zones.
std::vector<NumberedSegment> numbered(const std::vector<SpeakerSegment>& segments, SpeakerNumbers& numbers) {
    std::vector<NumberedSegment> result;
    for (const auto& segment : segments) {
        if (segment.duration > 0.0)
            result.push_back({segment.start, segment.end(), numbers(segment.speaker)});
    }
    return result;
}

// The distinct speakers speaking at `moment`, in ascending order.
std::vector<int> speakers_at(const std::vector<NumberedSegment>& segments, double moment) {
    std::vector<int> speakers;
    for (const auto& segment : segments) {
        // Both comparisons are strict; the caller passes the middle of a piece, which does not lie
        // on a segment's boundary.
        if (segment.start < moment && moment < segment.end) speakers.push_back(segment.speaker);
    }
    // A speaker whose own segments overlap counts once. The ascending order is also needed by the
    // binary search in score_diarization.
    std::sort(speakers.begin(), speakers.end());
    speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());
    return speakers;
}

// The collar zones around every reference boundary, merged into disjoint spans in time order.
std::vector<std::pair<double, double>> unscored_zones(const std::vector<NumberedSegment>& reference,
                                                      double collar) {
    std::vector<std::pair<double, double>> zones;
    if (collar <= 0.0) return zones;
    for (const auto& segment : reference) {
        for (const double boundary : {segment.start, segment.end}) {
            // The collar reaches to both sides: with 0.25, a boundary at 10.0 leaves out 9.75 to
            // 10.25.
            zones.emplace_back(boundary - collar, boundary + collar);
        }
    }
    std::sort(zones.begin(), zones.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& zone : zones) {
        // Zones that overlap or touch become one: boundaries at 10.0 and 10.4 with a collar of
        // 0.25 give 9.75 to 10.65. inside_any relies on the result being sorted and disjoint.
        if (!merged.empty() && zone.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, zone.second);
        } else {
            merged.push_back(zone);
        }
    }
    return merged;
}

// Finds the first zone that starts after the moment; as the zones are disjoint and in order, the
// one before it is the only one that can hold the moment.
bool inside_any(const std::vector<std::pair<double, double>>& zones, double moment) {
    const auto after = std::upper_bound(zones.begin(), zones.end(), moment,
                                        [](double value, const auto& zone) { return value < zone.first; });
    return after != zones.begin() && moment < std::prev(after)->second;
}

// A stretch between two neighbouring boundaries and who speaks in it on each side.
struct Piece {
    double seconds = 0.0;
    std::vector<int> reference;
    std::vector<int> hypothesis;
};

// Minimal-cost assignment of n rows to m >= n columns; result[row] = column.
std::vector<int> hungarian_minimum(const std::vector<std::vector<double>>& cost, std::size_t columns) {
    const std::size_t n = cost.size();
    const std::size_t m = columns;
    constexpr double INF = std::numeric_limits<double>::infinity();
    // 1-based potentials and matching as in the classic formulation; column 0 is a sentinel.
    std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
    // row_of[j] is the row matched to column j, 0 while it is free; way[j] is the column from
    // which j was reached on the current search path.
    std::vector<std::size_t> row_of(m + 1, 0), way(m + 1, 0);
    for (std::size_t row = 1; row <= n; ++row) {
        // The new row enters through the sentinel column, and the search below runs until it
        // reaches a free column. With no more rows than columns there is always one left.
        row_of[0] = row;
        std::size_t column = 0;
        std::vector<double> slack(m + 1, INF);
        std::vector<bool> used(m + 1, false);
        do {
            used[column] = true;
            const std::size_t current_row = row_of[column];
            double delta = INF;
            std::size_t next_column = 0;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used[j]) continue;
                // What is left of the cost after both potentials. It stays at or above zero, and
                // matched pairs have exactly zero.
                const double reduced = cost[current_row - 1][j - 1] - u[current_row] - v[j];
                if (reduced < slack[j]) {
                    slack[j] = reduced;
                    way[j] = column;
                }
                if (slack[j] < delta) {
                    delta = slack[j];
                    next_column = j;
                }
            }
            // Moves the potentials by the smallest slack, so that one more column is reached at
            // zero reduced cost while the matched pairs stay at zero.
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[row_of[j]] += delta;
                    v[j] -= delta;
                } else {
                    slack[j] -= delta;
                }
            }
            column = next_column;
        } while (row_of[column] != 0);
        // Walks the path back to the sentinel, giving each column the row of the column before it.
        // The last step hands over the new row, and the earlier rows all stay matched.
        do {
            const std::size_t previous = way[column];
            row_of[column] = row_of[previous];
            column = previous;
        } while (column != 0);
    }
    // Turns the column-to-row matching round and goes back to counting from 0.
    std::vector<int> assignment(n, -1);
    for (std::size_t j = 1; j <= m; ++j) {
        if (row_of[j] != 0) assignment[row_of[j] - 1] = static_cast<int>(j - 1);
    }
    return assignment;
}

}  // namespace

// With no scored speech there is nothing to divide by: any error time then counts as infinite,
// none as 0. Otherwise 3 seconds out of 60 give 0.05.
double DiarizationError::share(double seconds) const {
    if (scored_seconds > 0.0) return seconds / scored_seconds;
    return seconds > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::vector<SpeakerSegment> parse_rttm(std::istream& in, const std::string& name) {
    std::vector<SpeakerSegment> segments;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts blank and comment lines too, so that messages give the line number an editor
        // shows.
        ++number;
        const auto fields = fields_of(line);
        if (fields.empty() || fields[0].starts_with(";;")) continue;
        const std::string where = name + " line " + std::to_string(number);
        if (fields[0] != "SPEAKER") {
            // Known types are skipped, but an unknown one is an error, so a file of another kind
            // is not taken for one without speech.
            if (std::find(OTHER_LINE_TYPES.begin(), OTHER_LINE_TYPES.end(), fields[0]) !=
                OTHER_LINE_TYPES.end()) {
                continue;
            }
            throw RttmError(where + ": \"" + shown(fields[0]) + "\" is not a type of RTTM line");
        }
        // type, recording, channel, start, duration, orthography, subtype, speaker[, confidence, ...]
        if (fields.size() < 8) {
            throw RttmError(where + ": a SPEAKER line needs at least 8 fields, this one has " +
                            std::to_string(fields.size()));
        }
        // The channel, fields[2], is not used. "SPEAKER call 1 12.5 3.25 <NA> <NA> spk1" gives a
        // segment of spk1 from 12.5 that lasts 3.25 seconds.
        segments.push_back({.recording = fields[1],
                            .start = parse_seconds(fields[3], "start", where),
                            .duration = parse_seconds(fields[4], "duration", where),
                            .speaker = fields[7]});
    }
    // The loop ends the same way at the end of the file and on a read error; this test tells them
    // apart, so a partial list is not returned as complete.
    if (in.bad()) throw RttmError(name + ": could not be read to its end");
    return segments;
}

// Recording and speaker names must be free of whitespace, as parse_rttm would split them into
// extra fields.
void write_rttm(std::ostream& out, const std::vector<SpeakerSegment>& segments) {
    for (const auto& segment : segments) {
        out << "SPEAKER " << segment.recording << " 1 " << three_places(segment.start) << ' '
            << three_places(segment.duration) << " <NA> <NA> " << segment.speaker << " <NA> <NA>\n";
    }
}

// Returns for each row its column, or -1, with the largest total weight and no column used twice.
// Weights that are not finite are refused because the search subtracts and compares them.
std::vector<int> best_assignment(const std::vector<std::vector<double>>& weights) {
    const std::size_t rows = weights.size();
    const std::size_t columns = rows == 0 ? 0 : weights[0].size();
    double largest = 0.0;
    for (const auto& row : weights) {
        if (row.size() != columns) throw std::invalid_argument("assignment weights: rows of unequal length");
        for (const double weight : row) {
            if (!std::isfinite(weight))
                throw std::invalid_argument("assignment weights: a weight is not finite");
            largest = std::max(largest, weight);
        }
    }
    // No speakers on one side: each row, if there are any, stays unmatched.
    if (rows == 0 || columns == 0) return std::vector<int>(rows, -1);
    // The method wants no more rows than columns and minimises: the wider side becomes the columns
    // and each weight a cost below the largest weight.
    const bool transposed = rows > columns;
    const std::size_t n = transposed ? columns : rows;
    const std::size_t m = transposed ? rows : columns;
    std::vector<std::vector<double>> cost(n, std::vector<double>(m));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j)
            cost[i][j] = largest - (transposed ? weights[j][i] : weights[i][j]);
    }
    const auto matched = hungarian_minimum(cost, m);
    if (!transposed) return matched;
    std::vector<int> assignment(rows, -1);
    // Swaps the roles back. Weights {{5}, {9}} become the cost row {4, 0}; its column 1 is chosen,
    // so the result is {-1, 0}.
    for (std::size_t column = 0; column < n; ++column) assignment[matched[column]] = static_cast<int>(column);
    return assignment;
}

// Recording names are not compared, so both lists must describe the same recording.
DiarizationError score_diarization(const std::vector<SpeakerSegment>& reference,
                                   const std::vector<SpeakerSegment>& hypothesis, double collar_seconds) {
    // Each side is numbered separately, as the names in the hypothesis need not match those of the
    // reference; the mapping connects them.
    SpeakerNumbers reference_numbers;
    SpeakerNumbers hypothesis_numbers;
    const auto truth = numbered(reference, reference_numbers);
    const auto guess = numbered(hypothesis, hypothesis_numbers);
    const auto zones = unscored_zones(truth, collar_seconds);

    std::vector<double> cuts;
    for (const auto* side : {&truth, &guess}) {
        for (const auto& segment : *side) {
            cuts.push_back(segment.start);
            cuts.push_back(segment.end);
        }
    }
    for (const auto& zone : zones) {
        cuts.push_back(zone.first);
        cuts.push_back(zone.second);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<Piece> pieces;
    std::vector<std::vector<double>> shared(
        static_cast<std::size_t>(reference_numbers.count()),
        std::vector<double>(static_cast<std::size_t>(hypothesis_numbers.count()), 0.0));
    // Written as i + 1 < size because size() - 1 would wrap round when there are no cuts.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double middle = (cuts[i] + cuts[i + 1]) / 2.0;
        if (inside_any(zones, middle)) continue;
        Piece piece{cuts[i + 1] - cuts[i], speakers_at(truth, middle), speakers_at(guess, middle)};
        if (piece.reference.empty() && piece.hypothesis.empty()) continue;
        for (const int r : piece.reference) {
            // In overlapping speech the piece counts in full for every pair speaking in it.
            for (const int h : piece.hypothesis) shared[r][h] += piece.seconds;
        }
        pieces.push_back(std::move(piece));
    }

    const auto mapping = best_assignment(shared);
    DiarizationError error;
    for (const auto& piece : pieces) {
        const auto r = static_cast<double>(piece.reference.size());
        const auto h = static_cast<double>(piece.hypothesis.size());
        // An unmatched reference speaker maps to -1, which is not found because speaker numbers
        // start at 0. As the mapping is one-to-one, the count cannot exceed the smaller side.
        const auto correct = std::count_if(piece.reference.begin(), piece.reference.end(), [&](int speaker) {
            return std::binary_search(piece.hypothesis.begin(), piece.hypothesis.end(), mapping[speaker]);
        });
        // Time is counted per reference speaker. In a 3-second piece with two reference speakers
        // and one hypothesis speaker, 6 seconds are scored and 3 missed; the other 3 are confusion
        // if that speaker is mapped to neither of the two.
        error.scored_seconds += r * piece.seconds;
        error.missed_seconds += std::max(0.0, r - h) * piece.seconds;
        error.false_alarm_seconds += std::max(0.0, h - r) * piece.seconds;
        error.confusion_seconds += (std::min(r, h) - static_cast<double>(correct)) * piece.seconds;
    }
    return error;
}

}  // namespace tindrel::bench

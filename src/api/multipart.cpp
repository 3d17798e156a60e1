/*
 * Splits a multipart/form-data body into its parts while it arrives. The boundary taken from the
 * content type makes the delimiter a reader searches for; feed then moves through preamble,
 * delimiter, headers and body, and back to the delimiter for the next part, telling the sink as
 * each part begins, brings data and ends. Bytes that cannot be decided yet stay in buffer_ for the
 * next call. Malformed input and a sink that returns false both end the reader for good.
 */
#include "api/multipart.h"

#include <algorithm>
#include <functional>

#include "foundation/text.h"

namespace vlmr {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters of a header value after its first ";": name=token or
// name="quoted text". Quoted text is taken as it stands, up to the next
// quote: browsers send a quote in a file name as %22 and never escape, so a
// backslash is part of the name (and makes an upload name unsafe).
void each_parameter(std::string_view value,
                    const std::function<void(std::string_view, std::string)>& visit) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    // Text without an equals sign ends the list; the parameters before it have been visited
    // already.
    if (eq == std::string_view::npos) return;
    const std::string name = ascii_lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') text += value[j++];
      ++j;
      // A semicolon inside the quotes belongs to the text, so the search for the next one starts
      // after the closing quote. If that quote is missing, j is past the end, find gives npos and
      // the loop ends.
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      text = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    visit(name, std::move(text));
  }
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string mime = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (mime != "multipart/form-data") return std::nullopt;
  std::optional<std::string> boundary;
  each_parameter(content_type, [&](std::string_view name, std::string text) {
    // The first boundary counts, and its case is kept; only parameter names are lowered.
    if (name == "boundary" && !boundary) boundary = std::move(text);
  });
  // The cap also bounds the delimiter, and with it the tail that feed holds back between calls.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

// The delimiter starts with a line break, but a body may open with its boundary directly. The line
// break put into the buffer lets that first one match: for boundary X, the delimiter \r\n--X is
// found in a body starting --X.
MultipartReader::MultipartReader(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)), buffer_("\r\n") {}

// Headers other than Content-Disposition are skipped, but a line without a colon fails the part,
// as does a block without a disposition. When a parameter is repeated, the last one stays.
bool MultipartReader::parse_headers(std::string_view block, PartHeaders& headers) {
  bool disposition = false;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (ascii_lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    const std::string_view value = trim(line.substr(colon + 1));
    if (ascii_lower(trim(value.substr(0, value.find(';')))) != "form-data") return false;
    disposition = true;
    each_parameter(value, [&](std::string_view name, std::string text) {
      if (name == "name") headers.name = std::move(text);
      if (name == "filename") headers.filename = std::move(text);
    });
  }
  return disposition;
}

// Pieces may be cut anywhere. The views given to the sink point into buffer_, so they hold only
// during the call. True means more may be fed; after a failure or a stop every call returns false.
bool MultipartReader::feed(std::string_view bytes, const MultipartSink& sink) {
  if (state_ == State::Failed || state_ == State::Stopped) return false;
  if (state_ == State::Done) return true;  // the epilogue is ignored
  buffer_.append(bytes);
  std::size_t pos = 0;  // consumed bytes of buffer_
  const auto stop = [&] {
    state_ = State::Stopped;
    buffer_.clear();
    return false;
  };
  const std::boyer_moore_horspool_searcher searcher(delimiter_.begin(), delimiter_.end());
  while (true) {
    const std::string_view rest = std::string_view(buffer_).substr(pos);
    if (state_ == State::Preamble || state_ == State::Body) {
      const auto found = std::search(rest.begin(), rest.end(), searcher);
      if (found == rest.end()) {
        // Keep what could still be the start of a delimiter.
        const std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        const std::size_t ready = rest.size() - keep;
        if (state_ == State::Body && ready > 0 && !sink.part_data(rest.substr(0, ready)))
          return stop();
        pos += ready;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(found - rest.begin());
      if (state_ == State::Body) {
        // An empty part gets no part_data, only its part_end.
        if (at > 0 && !sink.part_data(rest.substr(0, at))) return stop();
        if (!sink.part_end()) return stop();
      }
      pos += at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (state_ == State::AfterDelimiter) {
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      // The two deciding characters may still be on their way. pos has not moved, so the next call
      // reads the padding again.
      if (rest.size() - i < 2) break;
      if (rest.substr(i, 2) == "--") {
        state_ = State::Done;
        buffer_.clear();
        return true;
      }
      if (rest.substr(i, 2) != "\r\n") {
        state_ = State::Failed;
        return false;
      }
      pos += i + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      // Without this test the search below would run on into the part's data for a blank line.
      if (rest.substr(0, 2) == "\r\n") {  // no headers at all, so no field name
        state_ = State::Failed;
        return false;
      }
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kPartHeaderLimit) {
          state_ = State::Failed;
          return false;
        }
        break;
      }
      // The test above only sees headers that are still incomplete; a block that came whole in one
      // piece is measured here.
      if (end + 4 > kPartHeaderLimit) {
        state_ = State::Failed;
        return false;
      }
      PartHeaders headers;
      // The last header line keeps its line break; the blank line after it is left out.
      if (!parse_headers(rest.substr(0, end + 2), headers)) {
        state_ = State::Failed;
        return false;
      }
      pos += end + 4;
      state_ = State::Body;
      if (!sink.part_begin(headers)) return stop();
    } else {
      break;
    }
  }
  // The consumed bytes go in one step at the end, so pos stays valid throughout the loop and the
  // buffer is not shifted for every part.
  buffer_.erase(0, pos);
  return true;
}

}  // namespace vlmr

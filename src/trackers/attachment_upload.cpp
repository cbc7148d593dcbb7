/*
 * Uploads one file to an issue as a multipart/form-data POST and returns the stored attachment in
 * the common IssueAttachment form. upload_tracker_attachment chooses the service; the service's
 * function checks the content type through file_part, checks the issue or resolves the story, and
 * has multipart_request join address, headers and encoded parts. encode_multipart writes the body
 * under a random boundary, and mime_type_fault returns a description of what is wrong with a
 * content type, or nothing for a well-formed one.
 */
#include "trackers/attachment_upload.hpp"

#include <random>

#include "text/base64.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace {

// Keeps a name inside its quoted header value: a quote would end the value, and a line break would
// start a new header line. For example, a"b.txt becomes a%22b.txt. The percent sign itself is left
// as it is.
std::string escaped_header_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out = "quaverlin-";
  // 24 hex digits give 96 random bits; with the 10-character prefix the boundary has 34
  // characters, within the 70 that MIME allows.
  for (int i = 0; i < 24; ++i) out.push_back(kHex[device() % 16]);
  return out;
}

bool is_token_char(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  const auto u = static_cast<unsigned char>(c);
  // The cast turns a byte above 127 into a large number instead of a negative one where char is
  // signed: 0xC3 becomes 195 and fails the upper bound, so only visible ASCII can pass.
  return u > 32 && u < 127 && kSpecials.find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

constexpr std::string_view kRefused = "Upload attachment not supported by this tracker";


Result<std::vector<MultipartPart>> file_part(std::string_view field, std::string_view file_name,
                                             std::string_view content_type, std::string_view data) {
  if (auto fault = mime_type_fault(content_type)) return fail(AppError::forge("Invalid content type: " + *fault));
  // mime_type_fault ignores blanks around the type but does not hand back a trimmed copy, so they
  // are removed here before the value becomes a header.
  return std::vector<MultipartPart>{
      {std::string(field), std::string(data), std::string(file_name), std::string(trimmed(content_type))}};
}

TrackerRequest multipart_request(std::string url, Headers headers, const std::vector<MultipartPart>& parts) {
  auto encoded = encode_multipart(parts);
  headers.emplace_back("Content-Type", std::move(encoded.content_type));
  return {"POST", std::move(url), std::move(headers), std::move(encoded.body)};
}

Result<IssueAttachment> upload_to_jira(const JiraClient& client, std::string_view issue_id, std::string_view file_name,
                                       std::string_view content_type, std::string_view data) {
  // Built before the project check, so a malformed content type fails without a request being
  // sent.
  auto parts = file_part("file", file_name, content_type, data);
  if (!parts) return fail(std::move(parts.error()));
  if (auto checked = check_jira_project(client, issue_id); !checked) return fail(std::move(checked.error()));
  Headers headers;
  headers.emplace_back("Authorization", client.is_oauth ? "Bearer " + client.api_token
                                                         : "Basic " + text::encode_base64(client.email + ":" + client.api_token));
  // Jira refuses attachment uploads without this header, as part of its protection against
  // cross-site request forgery.
  headers.emplace_back("X-Atlassian-Token", "no-check");
  auto request = multipart_request(client.base_url + "/rest/api/3/issue/" + path_segment(issue_id) + "/attachments",
                                   std::move(headers), *parts);
  auto stored = fetch_tracker_record<std::vector<JiraAttachment>>(
      request, {"Jira upload attachment request failed", "Jira API error", "Failed to parse Jira response"});
  if (!stored) return fail(std::move(stored.error()));
  // Jira answers with a list even for one file. front() on an empty vector is undefined behaviour,
  // so the empty case is turned into an error first.
  if (stored->empty()) return fail(AppError::forge("Jira returned empty attachment list"));
  auto& a = stored->front();
  return IssueAttachment{std::move(a.id),   std::move(a.filename), std::move(a.content),  std::move(a.mime_type),
                         a.size,            std::move(a.created),  std::move(a.thumbnail)};
}

Result<IssueAttachment> upload_to_trello(const TrelloClient& client, std::string_view card_id, std::string_view file_name,
                                         std::string_view content_type, std::string_view data) {
  auto parts = file_part("file", file_name, content_type, data);
  if (!parts) return fail(std::move(parts.error()));
  if (auto checked = check_trello_board(client, card_id); !checked) return fail(std::move(checked.error()));
  // Only the address is taken from the Trello request, and the upload gets no header but
  // Content-Type, so whatever authorises the call has to be in the address.
  auto url = trello_client_request(client, "POST", "cards/" + path_segment(card_id) + "/attachments", "").url;
  auto stored = fetch_tracker_record<TrelloAttachment>(
      multipart_request(std::move(url), {}, *parts),
      {"Trello upload attachment request failed", "Trello API error", "Failed to parse Trello response"});
  if (!stored) return fail(without_trello_secrets(client, std::move(stored.error())));
  return convert_trello_attachment(std::move(*stored));
}

Result<IssueAttachment> upload_to_taiga(const TaigaClient& client, std::string_view ref, std::string_view file_name,
                                        std::string_view content_type, std::string_view data) {
  auto story = resolve_taiga_story_by_ref(client, ref);
  if (!story) return fail(std::move(story.error()));
  auto file = file_part("attached_file", file_name, content_type, data);
  if (!file) return fail(std::move(file.error()));
  // object_id takes the id found by resolving the ref, not the ref itself. These plain fields have
  // neither file name nor content type, so encode_multipart leaves those header parts out.
  std::vector<MultipartPart> parts{{"object_id", std::to_string(story->id), std::nullopt, std::nullopt},
                                   {"project", client.project_id, std::nullopt, std::nullopt}};
  parts.push_back(std::move(file->front()));
  auto stored = fetch_tracker_record<TaigaAttachment>(
      multipart_request(client.base_url + "/userstories/attachments", {{"Authorization", "Bearer " + client.auth_token}},
                        parts),
      {"Taiga upload attachment request failed", "Taiga API error", "Failed to parse Taiga response"});
  if (!stored) return fail(std::move(stored.error()));
  return map_taiga_attachment(std::move(*stored));
}

}  // namespace

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts) {
  std::string boundary = random_boundary();
  // A boundary must not occur inside the content it separates.
  auto occurs = [&] {
    for (const auto& part : parts) {
      if (part.content.find(boundary) != std::string::npos) return true;
    }
    return false;
  };
  while (occurs()) boundary = random_boundary();
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + escaped_header_value(part.name) + "\"";
    if (part.file_name) body += "; filename=\"" + escaped_header_value(*part.file_name) + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + escaped_header_value(*part.content_type) + "\r\n";
    // The empty line ends the part's header. The line break after the content belongs to the next
    // boundary line, so the content itself stays byte for byte: a part with content 7 is written
    // as an empty line, 7 and a line break.
    body += "\r\n" + part.content + "\r\n";
  }
  // The two dashes after the boundary mark the end of the body; with no parts, this line is the
  // whole body.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

std::optional<std::string> mime_type_fault(std::string_view text) {
  const auto semicolon = text.find(';');
  // Without a semicolon, find gives npos and substr takes the whole text. From " text/plain ;
  // charset=utf-8" the essence is "text/plain".
  const std::string_view essence = trimmed(text.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return "no \"/\" between type and subtype in \"" + std::string(text) + "\"";
  // An empty half is no token, so "text/" is refused; so is "a/b/c", as its subtype "b/c" holds a
  // slash.
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return "a type or subtype that is not a token in \"" + std::string(text) + "\"";
  }
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
  // An empty rest ends the loop, so one semicolon at the very end is accepted, as in
  // "text/plain;".
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view parameter = trimmed(rest.substr(0, next));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals))) {
      return "a parameter that is not name=value in \"" + std::string(text) + "\"";
    }
    const std::string_view value = parameter.substr(equals + 1);
    // The size test stops a lone quote from counting as both the opening and the closing one. An
    // empty value is accepted between quotes but refused bare, as is_token needs at least one
    // character.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
                        value.substr(1, value.size() - 2).find_first_of("\"\r\n") == std::string_view::npos;
    if (!quoted && !is_token(value)) return "a parameter value that is not a token in \"" + std::string(text) + "\"";
    if (next == std::string_view::npos) break;
    // For "a=1;b=2" next is 3, so four characters go and "b=2" is left.
    rest.remove_prefix(next + 1);
  }
  return std::nullopt;
}

Result<IssueAttachment> upload_tracker_attachment(const IssueTrackerClient& client, std::string_view issue_id,
                                                  std::string_view file_name, std::string_view content_type,
                                                  std::string_view data) {
  const bool takes_uploads = std::holds_alternative<JiraClient>(client) || std::holds_alternative<TrelloClient>(client) ||
                             std::holds_alternative<TaigaClient>(client);
  if (!takes_uploads) return fail(AppError::invalid_operation(std::string(kRefused)));
  if (issue_id.empty()) return fail(AppError::invalid_operation("Issue id is empty"));
  if (const auto* jira = std::get_if<JiraClient>(&client)) return upload_to_jira(*jira, issue_id, file_name, content_type, data);
  if (const auto* trello = std::get_if<TrelloClient>(&client)) {
    return upload_to_trello(*trello, issue_id, file_name, content_type, data);
  }
  if (const auto* taiga = std::get_if<TaigaClient>(&client)) {
    return upload_to_taiga(*taiga, issue_id, file_name, content_type, data);
  }
  // Reached only if a client is added to takes_uploads without a branch of its own above.
  return fail(AppError::internal("an upload tracker without an upload step"));
}

}  // namespace quaverlin::trackers

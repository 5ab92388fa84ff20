// The API's own documentation: an OpenAPI description, a page that renders it
// without anything from outside, and a skill text for coding agents.
#pragma once

#include <string>
#include <vector>

namespace nembrosa::server {

const std::string& openapi_json();
// The fields of a transcription form, as the description lists them.
const std::vector<std::string>& transcription_form_fields();
const std::string& docs_html();
// Allows exactly the page's own inline script and style (by hash) and
// requests to its own origin.
std::string docs_content_security_policy();
std::string skill_markdown(const std::string& base_url);

}  // namespace nembrosa::server

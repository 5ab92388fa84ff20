/*
 * Serves the server's own documentation from texts built into the program. One OpenAPI text feeds
 * most of it: openapi_json() hands it out with the version filled in, transcription_form_fields()
 * reads the upload form's field names from it, and the page from docs_html() fetches it as
 * /openapi.json in the browser and draws itself from the answer. That page carries its style and
 * script inline, and docs_content_security_policy() hashes the same two constants, so page and
 * policy must come from the same build. skill_markdown() is written out separately, so a change to
 * the API has to be carried over there by hand.
 */
#include "docs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace nembrosa::server {
namespace {

// The OpenAPI description, kept as JSON text: it is data, and a literal
// costs nothing to compile. The contract suite checks it against the API.
constexpr const char* kOpenApi = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "nembrosa-transcribe-server",
    "version": "@VERSION@",
    "description": "Local speech-to-text on whisper.cpp. Listens on 127.0.0.1 only. There is no login: requests must name the server as 127.0.0.1:PORT or localhost:PORT in Host, and a request with an Origin other than the server's own is refused with 403. No CORS headers are sent. A request head must arrive within 10 s and hold at most 100 header lines and 32 KiB (else 408 or 431); compressed request bodies are refused with 415, and JSON bodies may be at most 64 KiB (413)."
  },
  "paths": {
    "/health": {
      "get": {
        "summary": "Liveness and the loaded model",
        "responses": {
          "200": {
            "description": "Running",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Health"
                }
              }
            }
          }
        }
      }
    },
    "/v1/models/load": {
      "post": {
        "summary": "Load a whisper.cpp model (legacy ggml .bin)",
        "description": "The file is checked (size, magic, header, every tensor present) before whisper.cpp reads it. A gguf file is refused with invalid_request naming its architecture. gpu_device and no_gpu are accepted; this build runs on the CPU only. After the idle unload time-out the model is freed and the next transcription loads it again.",
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/LoadRequest"
              }
            }
          }
        },
        "responses": {
          "200": {
            "description": "Loaded"
          },
          "400": {
            "description": "invalid_request: bad body, missing, truncated or unsupported model file",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          },
          "500": {
            "description": "internal_error: whisper.cpp could not load the file",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          }
        }
      }
    },
    "/v1/models/metadata": {
      "post": {
        "summary": "Describe a model file from its header, without loading it",
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/MetadataRequest"
              }
            }
          }
        },
        "responses": {
          "200": {
            "description": "The model's format and capabilities",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ModelMetadata"
                }
              }
            }
          },
          "400": {
            "description": "invalid_request: unreadable or not a model",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          }
        }
      }
    },
    "/v1/audio/transcriptions": {
      "post": {
        "summary": "Transcribe a media file, streamed as NDJSON events",
        "description": "The answer is one JSON event per line (application/x-ndjson): stage lines (\"preparing\" while the media is decoded, \"transcribing\" while whisper runs), progress lines (an integer 0-100 that never falls), one segment line per recognised segment (times in seconds, within the audio), and finally exactly one result line, or, on failure, one error line and no result. Closing the connection cancels the job and removes its upload. Jobs run side by side, each with its own decoding state over the shared model.",
        "requestBody": {
          "required": true,
          "content": {
            "multipart/form-data": {
              "schema": {
                "type": "object",
                "required": [
                  "file"
                ],
                "properties": {
                  "file": {
                    "type": "string",
                    "format": "binary",
                    "description": "The media file. 16 kHz mono WAV is read directly; anything else is decoded with ffmpeg."
                  },
                  "stream": {
                    "type": "string",
                    "enum": [
                      "true"
                    ],
                    "description": "Answers are always streamed as NDJSON; \"false\" is refused."
                  },
                  "language": {
                    "type": "string",
                    "description": "Spoken language as a whisper code (\"en\", \"de\", ...) or \"auto\" to detect it. Default \"en\"."
                  },
                  "translate": {
                    "type": "string",
                    "enum": [
                      "true",
                      "false"
                    ],
                    "description": "Translate into English (multilingual models only)."
                  },
                  "prompt": {
                    "type": "string",
                    "description": "Initial text prompt for the decoder."
                  },
                  "n_threads": {
                    "type": "integer",
                    "minimum": 1,
                    "description": "CPU threads; default min(4, cores)."
                  },
                  "max_text_ctx": {
                    "type": "integer",
                    "minimum": 1,
                    "description": "Most tokens of earlier text used as context."
                  },
                  "best_of": {
                    "type": "integer",
                    "minimum": 1,
                    "description": "Candidates kept by greedy sampling."
                  },
                  "beam_size": {
                    "type": "integer",
                    "minimum": 1,
                    "description": "Beam width for beam search."
                  },
                  "max_segment_len": {
                    "type": "integer",
                    "minimum": 1,
                    "description": "Longest segment in characters; segments are split on word boundaries."
                  },
                  "temperature": {
                    "type": "number",
                    "minimum": 0,
                    "maximum": 1,
                    "description": "Initial sampling temperature."
                  },
                  "temperature_inc": {
                    "type": "number",
                    "minimum": 0,
                    "maximum": 1,
                    "description": "Temperature step of the fallback re-decoding; 0 turns the fallback off."
                  },
                  "word_timestamps": {
                    "type": "string",
                    "enum": [
                      "true",
                      "false"
                    ],
                    "description": "Add \"words\" with their own times to each segment."
                  },
                  "sampling_strategy": {
                    "type": "string",
                    "enum": [
                      "greedy",
                      "beam_search"
                    ],
                    "description": "How tokens are chosen: the likeliest each time (greedy, the default) or by beam search (see beam_size)."
                  },
                  "stable_timestamps": {
                    "type": "string",
                    "enum": [
                      "true",
                      "false"
                    ],
                    "description": "Use whisper.cpp's token-level timestamps for segment and word times. For the published model types (tiny, base, small, medium, large v2/v3, turbo, identified by their dimensions) the times come from DTW alignment over the model's alignment heads, computed by a second copy of the model that is loaded on first use; other models use the timestamp-token probabilities."
                  },
                  "diarize_model": {
                    "type": "string",
                    "description": "Speaker recognition model. This build has no engine for one: any non-empty value is refused with invalid_request."
                  },
                  "vad_model": {
                    "type": "string",
                    "description": "Path to a Silero voice-activity model in whisper.cpp's ggml layout; only speech is transcribed."
                  }
                }
              }
            }
          }
        },
        "responses": {
          "200": {
            "description": "Event stream",
            "content": {
              "application/x-ndjson": {
                "schema": {
                  "$ref": "#/components/schemas/ServerEvent"
                }
              }
            }
          },
          "400": {
            "description": "invalid_request (bad fields, unsupported options such as diarize_model) or no_model",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          },
          "500": {
            "description": "internal_error",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          },
          "507": {
            "description": "internal_error: the upload does not fit in the temporary folder",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            }
          }
        }
      }
    },
    "/openapi.json": {
      "get": {
        "summary": "This description",
        "responses": {
          "200": {
            "description": "OpenAPI 3 document"
          }
        }
      }
    },
    "/docs": {
      "get": {
        "summary": "This description as a page (works offline)",
        "responses": {
          "200": {
            "description": "HTML"
          }
        }
      }
    },
    "/skill": {
      "get": {
        "summary": "Markdown instructions for coding agents",
        "responses": {
          "200": {
            "description": "text/markdown"
          }
        }
      }
    }
  },
  "components": {
    "schemas": {
      "ErrorResponse": {
        "type": "object",
        "required": [
          "error"
        ],
        "properties": {
          "error": {
            "type": "object",
            "required": [
              "code",
              "message"
            ],
            "properties": {
              "code": {
                "type": "string",
                "enum": [
                  "invalid_request",
                  "invalid_audio",
                  "busy",
                  "no_model",
                  "gpu_out_of_memory",
                  "out_of_memory",
                  "internal_error"
                ]
              },
              "message": {
                "type": "string"
              }
            }
          }
        }
      },
      "LoadRequest": {
        "type": "object",
        "required": [
          "path"
        ],
        "properties": {
          "path": {
            "type": "string",
            "description": "Path of the model file on this machine."
          },
          "gpu_device": {
            "type": "integer",
            "description": "Index of the GPU to run on; accepted and ignored, as this build runs on the CPU."
          },
          "no_gpu": {
            "type": "boolean",
            "description": "Run on the CPU only; this build always does."
          }
        }
      },
      "MetadataRequest": {
        "type": "object",
        "required": [
          "path"
        ],
        "properties": {
          "path": {
            "type": "string",
            "description": "Path of the model file on this machine."
          }
        }
      },
      "Health": {
        "type": "object",
        "properties": {
          "status": {
            "type": "string"
          },
          "version": {
            "type": "string"
          },
          "cpu_build": {
            "type": "string"
          },
          "model_loaded": {
            "type": "boolean"
          },
          "model": {
            "type": "string",
            "nullable": true
          }
        }
      },
      "ModelMetadata": {
        "type": "object",
        "required": [
          "format",
          "capabilities"
        ],
        "properties": {
          "format": {
            "type": "string",
            "enum": [
              "ggml",
              "gguf"
            ]
          },
          "capabilities": {
            "type": "object",
            "properties": {
              "engine": {
                "type": "string",
                "description": "\"whisper.cpp\", or \"none\" for a file this build cannot run"
              },
              "requires_vad": {
                "type": "boolean"
              },
              "languages": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              },
              "language_detection": {
                "type": "boolean"
              },
              "streaming": {
                "type": "boolean"
              },
              "translation": {
                "type": "boolean"
              },
              "timestamps": {
                "type": "boolean"
              },
              "text_prompts": {
                "type": "boolean"
              }
            }
          },
          "architecture": {
            "type": "string",
            "description": "gguf files only: general.architecture"
          }
        }
      },
      "ServerEvent": {
        "oneOf": [
          {
            "type": "object",
            "properties": {
              "stage": {
                "type": "string",
                "enum": [
                  "preparing",
                  "speakers",
                  "transcribing"
                ]
              },
              "type": {
                "type": "string",
                "enum": [
                  "stage"
                ]
              }
            }
          },
          {
            "type": "object",
            "properties": {
              "progress": {
                "type": "integer",
                "minimum": 0,
                "maximum": 100
              },
              "type": {
                "type": "string",
                "enum": [
                  "progress"
                ]
              }
            }
          },
          {
            "type": "object",
            "properties": {
              "start": {
                "type": "number"
              },
              "end": {
                "type": "number"
              },
              "text": {
                "type": "string"
              },
              "speaker": {
                "type": "integer"
              },
              "words": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "start": {
                      "type": "number"
                    },
                    "end": {
                      "type": "number"
                    },
                    "text": {
                      "type": "string"
                    }
                  }
                }
              },
              "type": {
                "type": "string",
                "enum": [
                  "segment"
                ]
              }
            }
          },
          {
            "type": "object",
            "properties": {
              "text": {
                "type": "string"
              },
              "type": {
                "type": "string",
                "enum": [
                  "result"
                ]
              }
            }
          },
          {
            "type": "object",
            "properties": {
              "code": {
                "type": "string"
              },
              "message": {
                "type": "string"
              },
              "type": {
                "type": "string",
                "enum": [
                  "error"
                ]
              }
            }
          }
        ]
      }
    }
  }
})json";

// Style text of the docs page, put between the style tags by docs_html() and hashed by
// docs_content_security_policy(). The adjacent literals join into one string without line breaks.
// A single added blank changes the hash, but both users read this constant, so an edit here needs
// no second change. The script below labels each operation with the class m and the lower-case
// method name; only get and post have a background colour here, and the label text is white, so an
// operation with another method needs its own colour rule.
constexpr const char* kStyle =
    "body{font:15px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:60rem;padding:0 1rem;color:#222}"
    "h1{font-size:1.6rem}h2{font-size:1.2rem;margin-top:2rem;border-bottom:1px solid #ddd}"
    ".m{display:inline-block;min-width:3.5rem;font-weight:bold;color:#fff;border-radius:3px;padding:0 .4rem;margin-right:.5rem;text-align:center}"
    ".get{background:#2a7}.post{background:#27c}pre{background:#f5f5f5;padding:.6rem;overflow:auto}"
    "table{border-collapse:collapse}td,th{border:1px solid #ddd;padding:.2rem .5rem;vertical-align:top;text-align:left}";

// Draws the page once /openapi.json has arrived: a heading for each path and method, a field table
// for the request body, a response table, then the raw schemas. Texts go in through textContent,
// so markup inside a description is shown and not interpreted. A body schema given as $ref is
// found by its last part: "#/components/schemas/LoadRequest" leads to LoadRequest, whose required
// field is listed as "path *". The literals join into one line, so a // comment among them would
// swallow the rest, and a closing script tag in the text would end the element early.
constexpr const char* kScript =
    "(async()=>{const root=document.getElementById('api');"
    "const el=(t,c,x)=>{const e=document.createElement(t);if(c)e.className=c;if(x!==undefined)e.textContent=x;return e;};"
    "let api;try{api=await (await fetch('/openapi.json')).json();}catch(e){root.textContent='Could not load /openapi.json: '+e;return;}"
    "root.textContent='';document.getElementById('desc').textContent=api.info.description;"
    "document.getElementById('ver').textContent='Version '+api.info.version;"
    "for(const [path,ops] of Object.entries(api.paths)){for(const [method,op] of Object.entries(ops)){"
    "const h=el('h2');h.append(el('span','m '+method,method.toUpperCase()),el('code','',path));root.append(h);"
    "root.append(el('p','',op.summary||''));if(op.description)root.append(el('p','',op.description));"
    "const rb=op.requestBody&&op.requestBody.content;if(rb){for(const [ct,body] of Object.entries(rb)){"
    "root.append(el('h3','','Request body ('+ct+')'));let s=body.schema;if(s.$ref)s=api.components.schemas[s.$ref.split('/').pop()];"
    "if(s.properties){const t=el('table');const hr=el('tr');hr.append(el('th','','field'),el('th','','type'),el('th','','description'));t.append(hr);"
    "for(const [n,p] of Object.entries(s.properties)){const r=el('tr');r.append(el('td','',n+((s.required||[]).includes(n)?' *':'')),"
    "el('td','',(p.type||'')+(p.enum?' '+p.enum.join(' | '):'')),el('td','',p.description||''));t.append(r);}root.append(t);}}}"
    "if(op.responses){const t=el('table');for(const [code,r] of Object.entries(op.responses)){const row=el('tr');"
    "row.append(el('td','',code),el('td','',r.description||''));t.append(row);}root.append(el('h3','','Responses'),t);}}}"
    "root.append(el('h2','','Schemas'));root.append(el('pre','',JSON.stringify(api.components.schemas,null,2)));})();";

// Gives a digest in the form a Content-Security-Policy takes after "sha256-". The browser computes
// the same value over the text between the tags and accepts the inline block only if the two
// agree. The length runs up to the terminating zero and leaves it out, as the page does not
// contain it either. Both texts passed in are plain ASCII, so the bytes hashed here are the bytes
// the browser hashes.
std::string sha256_base64(const char* text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text));
  // libsodium's macro counts the terminating zero: 32 digest bytes are ten groups of three and a
  // rest of two, which makes eleven groups of four characters, 44 in all, and a buffer of 45. The
  // original variant uses + and / and pads with =, here one sign at the end. This line and the
  // encoding call must name the same variant, since the variants without padding are sized
  // differently.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  // The array is copied into the returned std::string up to the zero that sodium_bin2base64()
  // wrote, so nothing refers to the local buffer afterwards.
  return b64;
}

}  // namespace

// Builds the text on the first call and returns the same string from then on, so a caller can
// answer from the reference without copying. The language makes threads that arrive during the
// first call wait until that one initialisation is done, so no lock is needed here. The string is
// const and lives until the program's static objects are destroyed.
const std::string& openapi_json() {
  static const std::string text = [] {
    std::string t = kOpenApi;
    const std::string marker = "@VERSION@";
    // Replaces the first marker only; the description holds just one, in info.version. The version
    // goes in as raw text between quotes that are already there, so "@VERSION@" becomes, say,
    // "1.4.0", and a quote or backslash in the version would break the JSON. If the marker were
    // dropped from the description, find() would return npos and replace() would throw
    // std::out_of_range, on later calls too, because a static whose initialiser throws is tried
    // again.
    t.replace(t.find(marker), marker.size(), NEMBROSA_SERVER_VERSION);
    return t;
  }();
  return text;
}

// Takes the names from the description, so a field added to the form there turns up here without a
// second list to maintain. The order is not that of the text: nlohmann::json keeps object keys
// sorted, so the list starts with beam_size and ends with word_timestamps, although file is
// written first. Callers should look names up and not count on positions. The one required field,
// file, stands among the optional ones without any mark.
const std::vector<std::string>& transcription_form_fields() {
  static const std::vector<std::string> names = [] {
    // Parses the constant itself and not openapi_json(): the unfilled version marker is an
    // ordinary JSON string, and the field names do not depend on it. The parsed tree lives only
    // inside this initialiser; what stays in memory is the short list of names. If an edit leaves
    // the description malformed, parse() throws and the exception reaches the caller.
    const auto api = nlohmann::json::parse(kOpenApi);
    std::vector<std::string> out;
    // Each at() throws when its key is missing, so renaming the path or changing the body's media
    // type in the description fails here with an exception and does not quietly give an empty
    // list. "/v1/audio/transcriptions" is one key that contains slashes, not a route through
    // nested objects. items() refers into api, which is why the parsed document is a named
    // variable that outlives the loop.
    for (const auto& [name, _] : api.at("paths")
                                     .at("/v1/audio/transcriptions")
                                     .at("post")
                                     .at("requestBody")
                                     .at("content")
                                     .at("multipart/form-data")
                                     .at("schema")
                                     .at("properties")
                                     .items())
      out.push_back(name);
    return out;
  }();
  return names;
}

// Returns a page that is the same for every request: it holds no data of its own beyond the title
// and two links. Version, description and operations are empty elements that the script fills by
// their ids ver, desc and api, so an id changed here must be changed in kScript too. Until the
// fetch succeeds the reader sees the loading text, and if it fails the script puts the error in
// its place.
const std::string& docs_html() {
  // Style and script are passed as arguments because fmt reads braces only in the format string;
  // pasted into it, the braces of the CSS and JavaScript would be taken for fields. The first {}
  // is the style, the second the script, and both touch their tags: a blank or line break between
  // tag and text would belong to the hashed content and make the browser refuse the block. The
  // script stands after the div, since it looks the element up as soon as it runs.
  static const std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>nembrosa-transcribe-server API</title>"
      "<style>{}</style></head><body><h1>nembrosa-transcribe-server API</h1><p id=\"ver\"></p><p id=\"desc\"></p>"
      "<p>Machine-readable description: <a href=\"/openapi.json\">/openapi.json</a>. Instructions for coding agents: "
      "<a href=\"/skill\">/skill</a>.</p><div id=\"api\">Loading…</div><script>{}</script></body></html>",
      kStyle, kScript);
  return page;
}

// Goes with docs_html() and is of use only when sent as the header of that page. Everything is
// forbidden by default and then opened as far as the page needs: its one script, its one style
// block and the fetch of /openapi.json, which connect-src 'self' allows. The style hash does not
// cover style attributes, so the script works with class names. An image, a font or a second
// script added to the page would be blocked until a source for it is named here.
std::string docs_content_security_policy() {
  // The order of the arguments matters: the script's hash fills script-src and the style's hash
  // fills style-src, and swapped they would block both. The last three directives are spelled out
  // because default-src does not cover them: no base element may redirect relative links, no form
  // may be submitted, and no other page may embed this one in a frame. The hashes are computed
  // anew on each call from constants, so the result does not change during a run.
  return fmt::format("default-src 'none'; script-src 'sha256-{}'; style-src 'sha256-{}'; connect-src 'self'; "
                     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                     sha256_base64(kScript), sha256_base64(kStyle));
}

// Writes the instructions around the address the caller passes in, so the commands can be copied
// and run as they are. base is inserted unchanged and each use adds its own path, as in
// {0}/health, so it should carry the scheme and port but no slash at the end. The text is built on
// every call, unlike the page and the description, because it depends on the argument.
std::string skill_markdown(const std::string& base) {
  // This is a fmt format string, so {0} stands for base wherever it occurs, and a brace meant for
  // the reader is written twice: {{"type":"result"}} comes out with single braces, and the four
  // closing braces after "message" come out as two. A single brace left in a JSON example would be
  // read as a field. The raw literal ends at the first closing parenthesis followed directly by a
  // double quote, so that pair must not appear in the text.
  return fmt::format(R"(# Nembrosa Daverizezi local transcription API

A speech-to-text server runs on this machine at `{0}` (loopback only, no login).
Confirm it is up before use:

    curl -s {0}/health

`model_loaded` tells whether a model is in memory; the desktop app loads the user's model.
If none was ever loaded, load a whisper.cpp model file (legacy ggml `.bin`):

    curl -s {0}/v1/models/load -H 'Content-Type: application/json' -d '{{"path": "/path/to/ggml-base.bin"}}'

## Transcribe a file

    curl -sN {0}/v1/audio/transcriptions -F file=@/path/to/audio.mp3 -F stream=true -F language=auto

The answer is NDJSON, one event per line, in this order:

- `{{"type":"stage","stage":"preparing"}}` while the media is decoded, then `{{"type":"stage","stage":"transcribing"}}`
- `{{"type":"progress","progress":42}}` (integer 0-100)
- `{{"type":"segment","start":1.5,"end":3.2,"text":" Hello there."}}` (seconds)
- exactly one `{{"type":"result","text":"..."}}` at the end, or one `{{"type":"error","code":"...","message":"..."}}` instead

To get only the text: `... | grep '"type":"result"' | jq -r .text`.

Useful fields (multipart form): `language` (`en`, `de`, ..., `auto`), `translate=true` (to English,
multilingual models only), `prompt`, `n_threads`, `word_timestamps=true`, `max_segment_len`, `vad_model`
(path of a Silero VAD model). Errors outside the stream come as `{{"error":{{"code","message"}}}}` with codes
`invalid_request`, `invalid_audio`, `no_model`, `busy`, `out_of_memory`, `gpu_out_of_memory`, `internal_error`.

## Describe a model file

    curl -s {0}/v1/models/metadata -H 'Content-Type: application/json' -d '{{"path": "/path/to/model.bin"}}'

Full reference: `{0}/openapi.json` (also readable as a page at `{0}/docs`).

## Without the server

The same executable transcribes from the command line, no port needed:

    nembrosa-transcribe-server daverizezi --model /path/to/ggml-base.bin --output-format srt audio.wav

`nembrosa-transcribe-server --help` lists every option.
)",
                     base);
}

}  // namespace nembrosa::server

import { describe, expect, it } from "vitest";
import { queuedJobs } from "./enqueue";

function ids(): () => string {
  let n = 0;
  return () => `j${++n}`;
}

describe("queuedJobs", () => {
  it.each([
    ["/m/archive.tar.mp3", "file", "File-archive.tar"],
    ["/m/clip.MP4", "file", "File-clip"],
    ["C:\\m\\talk.wav", "url", "Url-talk"],
    ["/m/take.opus", "record", "Record-take"],
  ] as const)("%s from %s is named %s", (path, source, name) => {
    const { jobs, refused } = queuedJobs([{ path, source }], ids());
    expect(refused).toBe(false);
    expect(jobs).toEqual([{ id: "j1", name, path, source, status: "queued", progress: 0, segments: [] }]);
  });

  it("keeps only media paths and prefers a given project name", () => {
    const { jobs, refused } = queuedJobs(
      [{ path: "/m/.mp3" }, { path: "/m/notes.txt" }, { path: "/m/a.flac", projectName: "Interview" }, { path: "/m.mp3/readme" }],
      ids(),
    );
    expect(refused).toBe(false);
    expect(jobs.map((j) => [j.id, j.name])).toEqual([["j1", "Interview"]]);
  });

  it("refuses only when items were given and none is media", () => {
    expect(queuedJobs([{ path: "/m/.mp3" }, { path: "/m/notes.txt" }], ids())).toEqual({ jobs: [], refused: true });
    expect(queuedJobs([], ids())).toEqual({ jobs: [], refused: false });
  });
});

// Types of fake_ai.mjs for the interface's TypeScript tests.
export interface FakeAiRequest {
  service: "claude" | "openai" | "ollama" | null;
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  raw: string;
  body: any;
  stream: boolean;
  closed: boolean;
}

export interface FakeAiAnswer {
  text?: string;
  pieces?: string[];
  status?: number;
  message?: string;
  body?: string;
  hang?: "before-headers" | "after-headers" | "after-pieces";
  splitWrites?: boolean;
  delayMs?: number;
  pieceDelayMs?: number;
}

export interface FakeAi {
  url: string;
  port: number;
  requests: FakeAiRequest[];
  script(...answers: FakeAiAnswer[]): void;
  waitFor(n: number, timeoutMs?: number): Promise<void>;
  waitClosed(index: number, timeoutMs?: number): Promise<void>;
  reset(): void;
  dropConnections(): void;
  close(): Promise<void>;
}

export function startFakeAi(options?: {
  host?: string;
  port?: number;
  answer?: string | ((request: FakeAiRequest) => string);
}): Promise<FakeAi>;

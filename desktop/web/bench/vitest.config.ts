// The interface's measurements (not tests): `npx vitest run --config bench/vitest.config.ts`.
import base from "../vite.config";

export default { ...base, test: { ...base.test, include: ["bench/**/*.bench.tsx"], testTimeout: 600_000 } };

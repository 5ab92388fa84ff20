(function (api) {
  // Requests that leave from the program: the answer is a standard Response
  // whose body streams in as the program receives it.
  const NULL_BODY = [101, 103, 204, 205, 304];

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  async function bodyBytes(body) {
    if (body === undefined || body === null) return null;
    if (typeof body === 'string') return new TextEncoder().encode(body);
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    if (body instanceof URLSearchParams) return new TextEncoder().encode(body.toString());
    throw new TypeError('unsupported request body');
  }

  const aborted = () => new DOMException('The request was cancelled', 'AbortError');

  async function fetch(input, init = {}) {
    const signal = init.signal;
    if (signal && signal.aborted) throw aborted();
    const headers = new Headers(init.headers || {});
    const bytes = await bodyBytes(init.body);
    if (bytes && typeof init.body === 'string' && !headers.has('content-type'))
      headers.set('content-type', 'text/plain;charset=UTF-8');
    const clientConfig = {
      method: init.method || 'GET',
      url: String(input),
      headers: Array.from(headers.entries()),
      data: bytes ? toBase64(bytes) : null,
    };
    if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
    if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
    const rid = await api.invoke('plugin:http|fetch', { clientConfig });
    let finished = false;
    const cancel = () => {
      if (!finished) api.invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    };
    if (signal) signal.addEventListener('abort', cancel, { once: true });
    // Aborted while the request was being started: its listener came too late.
    if (signal && signal.aborted) cancel();
    let reply;
    try {
      reply = await api.invoke('plugin:http|fetch_send', { rid });
    } catch (e) {
      finished = true;
      if (signal && signal.aborted) throw aborted();
      throw e;
    }
    const nullBody = NULL_BODY.includes(reply.status) || (init.method || 'GET').toUpperCase() === 'HEAD';
    let body = null;
    if (nullBody) {
      finished = true;
      api.invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
    } else {
      // Each pull asks the program for the next chunk, so no more of the body
      // is on its way than the stream asks for, however large it is.
      body = new ReadableStream({
        async pull(controller) {
          let chunk;
          try {
            chunk = await api.invoke('plugin:http|fetch_read_body', { rid });
          } catch (e) {
            if (finished) return;
            finished = true;
            controller.error(signal && signal.aborted ? aborted() : new TypeError(String(e)));
            return;
          }
          if (finished) return;
          if (chunk === null) {
            finished = true;
            controller.close();
          } else {
            controller.enqueue(chunk);
          }
        },
        cancel() {
          finished = true;
          return api.invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
        },
      });
    }
    const response = new Response(body, {
      status: reply.status,
      statusText: reply.statusText,
      headers: reply.headers,
    });
    Object.defineProperty(response, 'url', { value: reply.url });
    return response;
  }

  api.http = Object.freeze({
    plugin: 'http',
    call: (cmd, args = {}) => api.invoke('plugin:http|' + cmd, args),
    fetch,
  });
})

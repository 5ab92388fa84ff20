(function (api) {
  // Options may be a title string, as the common short form.
  function messageArgs(message, options) {
    const o = typeof options === 'string' ? { title: options } : options || {};
    return {
      message: String(message),
      title: o.title ?? null,
      kind: o.kind ?? null,
      okButtonLabel: o.okLabel ?? null,
      cancelButtonLabel: o.cancelLabel ?? null,
    };
  }
  function fileArgs(options) {
    const o = options || {};
    return {
      title: o.title ?? null,
      filters: o.filters ?? null,
      defaultPath: o.defaultPath ?? null,
      multiple: o.multiple ?? null,
      directory: o.directory ?? null,
    };
  }
  api.dialog = Object.freeze({
    plugin: 'dialog',
    call: (cmd, args = {}) => api.invoke('plugin:dialog|' + cmd, args),
    message: (message, options) => api.invoke('plugin:dialog|message', messageArgs(message, options)),
    ask: (message, options) => api.invoke('plugin:dialog|ask', messageArgs(message, options)),
    confirm: (message, options) => api.invoke('plugin:dialog|confirm', messageArgs(message, options)),
    open: (options) => api.invoke('plugin:dialog|open', fileArgs(options)),
    save: (options) => api.invoke('plugin:dialog|save', fileArgs(options)),
  });
})

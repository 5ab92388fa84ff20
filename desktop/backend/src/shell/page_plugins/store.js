// Key-value stores shared with the backend and the other windows. Every change,
// wherever it was made, arrives as a "plugin:store|change" event.
(function (api) {
  'use strict';
  const CHANGE = 'plugin:store|change';
  const call = (cmd, args) => api.invoke('plugin:store|' + cmd, args);

  class Store {
    constructor(rid, path) {
      Object.defineProperty(this, 'rid', { value: rid, enumerable: true });
      Object.defineProperty(this, 'path', { value: path, enumerable: true });
    }
    // An absent key reads as undefined; a stored null stays null.
    async get(key) {
      const [value, exists] = await call('get', { rid: this.rid, key });
      return exists ? value : undefined;
    }
    async set(key, value) {
      await call('set', { rid: this.rid, key, value: value === undefined ? null : value });
    }
    delete(key) {
      return call('delete', { rid: this.rid, key });
    }
    has(key) {
      return call('has', { rid: this.rid, key });
    }
    keys() {
      return call('keys', { rid: this.rid });
    }
    values() {
      return call('values', { rid: this.rid });
    }
    entries() {
      return call('entries', { rid: this.rid });
    }
    length() {
      return call('length', { rid: this.rid });
    }
    async clear() {
      await call('clear', { rid: this.rid });
    }
    async reset() {
      await call('reset', { rid: this.rid });
    }
    async save() {
      await call('save', { rid: this.rid });
    }
    async reload() {
      await call('reload', { rid: this.rid });
    }
    // cb(value): undefined when the key was removed. Resolves to the unlisten function.
    onKeyChange(key, cb) {
      return this.onChange((k, value) => {
        if (k === key) cb(value);
      });
    }
    // cb(key, value): value undefined when the key was removed.
    onChange(cb) {
      return api.event.listen(CHANGE, (e) => {
        const p = e.payload;
        if (!p || p.path !== this.path) return;
        cb(p.key, p.exists ? p.value : undefined);
      });
    }
  }

  // `path` is relative to the application data folder; options: {autoSave: ms | boolean},
  // used only by the first load of that file in the process.
  async function load(path, options) {
    const r = await call('load', { path, options: options === undefined ? null : options });
    return new Store(r.rid, r.path);
  }

  // This window's handle on an already loaded store, or null.
  async function getStore(path) {
    const r = await call('get_store', { path });
    return r ? new Store(r.rid, r.path) : null;
  }

  api.store = Object.freeze({ Store, load, getStore });
})

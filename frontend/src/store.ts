// The state store: one record, merged field by field, with listeners told of every real change.

export type Listener<S> = (next: S, prev: S) => void;
export type Update<S> = Partial<S> | ((current: S) => Partial<S>);

export interface Store<S> {
  getState(): S;
  setState(update: Update<S>): void;
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners: Listener<S>[] = [];

  return {
    getState: () => state,

    setState(update) {
      const partial = typeof update === "function" ? update(state) : update;
      const candidate = { ...state, ...partial };
      // Identity comparison: a record or list that arrives anew counts as a change even when its
      // content is the same; texts, numbers and truth values compare by value.
      const changed = (Object.keys(partial) as (keyof S)[]).some((k) => state[k] !== candidate[k]);
      if (!changed) return;
      const prev = state;
      state = candidate;
      for (const listener of [...listeners]) listener(state, prev);
    },

    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const i = listeners.indexOf(listener);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
  };
}

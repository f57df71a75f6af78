import { Component, type ComponentChildren } from "preact";

interface Props {
  /** Drawn in place of the children once one of them failed to render. */
  fallback: (error: unknown) => ComponentChildren;
  /** A new value gives the children another chance (new content, new tab). */
  resetKey?: unknown;
  children?: ComponentChildren;
}

/** Keeps a failure to draw one part of the page inside that part: without it
 * an exception while rendering unmounts the whole page until it is reloaded. */
export class Guard extends Component<Props, { failed: boolean; error: unknown }> {
  state = { failed: false, error: undefined as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown): void {
    console.error("fennelwick: a view failed to render", error);
  }

  componentDidUpdate(previous: Props): void {
    if (this.state.failed && previous.resetKey !== this.props.resetKey)
      this.setState({ failed: false, error: undefined });
  }

  render() {
    return this.state.failed ? this.props.fallback(this.state.error) : this.props.children;
  }
}
